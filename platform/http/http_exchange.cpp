// The exchange: one hop's request out and its response's header in (once
// more on a new connection when a kept one had been closed), the body read
// as the caller asks for it, and the redirects followed up to the final
// response.
#include <algorithm>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/http/internet_state.h"
#include "platform/store/http_cache_rules.h"

namespace velonix {

using namespace internet_internal;

namespace internet_internal {

std::uint32_t ErrorFor(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_reset) return kErrorConnectionReset;
  // A TLS connection cut without close_notify: what came may be cut short.
  if (ec == asio::ssl::error::stream_truncated) return kErrorConnectionAborted;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
    return kErrorConnectionAborted;
  }
  if (std::strcmp(ec.category().name(), "beast.http") == 0) return kErrorInvalidServerResponse;
  return kErrorConnectionAborted;
}

}  // namespace internet_internal

namespace {

// "timeout=N" of a Keep-Alive header, 0 when none.
std::chrono::milliseconds KeepAliveTimeout(const std::string& value) {
  std::string lower = AsciiLower(value);
  auto at = lower.find("timeout=");
  if (at == std::string::npos) return std::chrono::milliseconds(0);
  long seconds = std::strtol(lower.c_str() + at + 8, nullptr, 10);
  if (seconds <= 0) return std::chrono::milliseconds(0);
  // Given back a little early, so that it is not reused as the server drops it.
  return std::chrono::milliseconds(std::min<long>(seconds, 3600) * 1000 - 500);
}

}  // namespace

bool BeastInternet::Impl::ReadHeader(Request& r) {
  // Interim 1xx answers are skipped; a server sending endless ones fails.
  for (int interim = 0; interim < 8; ++interim) {
    r.parser.emplace();
    r.parser->header_limit(options.header_limit);
    r.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    bool done = false;
    boost::system::error_code result;
    r.link->Visit([&](auto& stream) {
      http::async_read_header(stream, r.buffer, *r.parser,
                              [&](const boost::system::error_code& ec, std::size_t) {
                                result = ec;
                                done = true;
                              });
    });
    if (!Wait(r, done, Clock::now() + options.read_timeout, kErrorTimeout)) return false;
    if (result) {
      // Closed before the answer began: what a kept connection the server
      // dropped meanwhile shows.
      r.retryable =
          interim == 0 && (result == http::error::end_of_stream || result == asio::error::connection_reset ||
                           result == asio::ssl::error::stream_truncated);
      SetError(ErrorFor(result));
      return false;
    }
    const auto& message = r.parser->get();
    r.status = static_cast<int>(message.result_int());
    if (r.status >= 100 && r.status < 200) continue;
    r.reason = std::string(message.reason());
    r.headers.clear();
    for (const auto& field : message) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.eof_body = !r.parser->chunked() && !r.parser->content_length() && !r.parser->is_done();
    // keep_alive() weighs the version, Connection and whether the body's end is framed.
    r.keep_alive = r.parser->keep_alive() && !r.eof_body;
    r.keep = KeepAliveTimeout(HeaderValue(r.headers, "Keep-Alive"));
    return true;
  }
  SetError(kErrorInvalidServerResponse);
  return false;
}

bool BeastInternet::Impl::ReadBody(Request& r, char* out, std::size_t n, std::size_t& got) {
  got = 0;
  auto& parser = *r.parser;
  while (!parser.is_done() && got == 0) {
    parser.get().body().data = out;
    parser.get().body().size = n;
    bool done = false;
    boost::system::error_code result;
    r.link->Visit([&](auto& stream) {
      http::async_read_some(stream, r.buffer, parser, [&](const boost::system::error_code& ec, std::size_t) {
        result = ec;
        done = true;
      });
    });
    if (!Wait(r, done, Clock::now() + options.read_timeout, kErrorTimeout)) return false;
    got = n - parser.get().body().size;
    if (result == http::error::need_buffer) result = {};
    if (result) {
      SetError(ErrorFor(result));
      return false;
    }
  }
  return true;
}

bool BeastInternet::Impl::Exchange(Request& r) {
  DropLink(r);
  r.parser.reset();
  r.writer.reset();
  r.keep_alive = false;
  r.wire_bytes = 0;
  const ProxyConfig* via = ProxyFor(r.url);
  if (via && !CheckThroughProxy(r)) return false;
  const bool absolute = via && !r.url.secure;  // plain http through the proxy
  for (int attempt = 0;; ++attempt) {
    r.buffer.clear();
    r.retryable = false;
    if (!Open(r, via)) {
      DropLink(r);
      r.first.Done(false);
      return false;
    }
    const bool reused = r.link->reused;
    http::request<http::empty_body> request{http::verb::get, absolute ? r.url.Key() : r.url.target, 11};
    request.set(http::field::host, Authority(r.url.where, r.url.secure));
    request.set(http::field::user_agent, r.connection->session->agent);
    request.set(http::field::accept, r.accept.empty() ? "*/*" : r.accept);
    // Compressed, a page costs the user's line a fraction of its text; it is
    // stored as it comes and decoded where its links are read.
    request.set(http::field::accept_encoding, kWorkerAcceptEncoding);
    request.set(http::field::connection, "keep-alive");
    // Says what it is, as browsers do, so that a server can refuse prefetches.
    if (r.connection->prefetch_for) request.set("Sec-Purpose", "prefetch");
    if (absolute && !via->authorization.empty())
      request.set(http::field::proxy_authorization, via->authorization);
    r.request_headers.clear();
    for (const auto& field : request) {
      r.request_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.request_time = UnixNow();
    if (Write(r, request) && ReadHeader(r)) {
      r.first.Done(true);
      return true;
    }
    DropLink(r);
    // A kept connection the server had closed: once more on a new one (a
    // GET may be repeated).
    if (!(reused && r.retryable && attempt == 0)) {
      r.first.Done(false);
      return false;
    }
  }
}

bool BeastInternet::Impl::Send(Request& r) {
  // A browser's request for the same URL meanwhile waits for this one.
  if (store) r.fetching = store->NoteFetching(r.url.Key());
  for (int redirects = 0;; ++redirects) {
    if (!Exchange(r)) return false;
    if (!IsRedirect(r.status)) break;
    auto next = ResolveLocation(r.url, HeaderValue(r.headers, "Location"));
    if (!next) break;  // not followable here: the caller gets the redirect itself
    if (redirects >= options.max_redirects) {
      SetError(kErrorRedirectFailed);
      return false;
    }
    if (!StoreRedirectBody(r)) return false;
    r.url = *next;
  }
  if (!StartDecoding(r)) return false;
  BeginEntry(r);
  if (r.parser->is_done() && !Finish(r)) return false;
  return true;
}

void BeastInternet::Impl::Fail(Request& r) {
  r.failed = true;
  r.writer.reset();
  DropLink(r);
  r.first.Done(false);
}

}  // namespace velonix

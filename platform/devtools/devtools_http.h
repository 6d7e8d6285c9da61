// The HTTP side of Chromium's DevTools endpoint: where it is and one bounded
// request to it (/json/list, /json/version, /json/activate/<id>, ...).
//
// Chromium refuses a Host header that is neither an IP address nor
// "localhost", so requests always name the address actually connected to.
// Every call is bounded by its timeout and by a body limit; a failure of any
// kind (no browser, a refused or stalled connection, a body too large, a
// malformed answer) throws PlatformError. Thread-safe: each call uses its own
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform_error.h"

namespace velonix::devtools {

inline constexpr const char* kDefaultEndpoint = "http://127.0.0.1:9222";
inline constexpr std::size_t kMaxHttpBody = 8u << 20;

struct Endpoint {
  std::string host;  // name or address as given, without brackets
  std::uint16_t port = 9222;
};

// Parses "http://host:port", "host:port" or "host" (port 9222); a trailing "/"
// is allowed. IPv6 addresses go in brackets. Throws PlatformError otherwise.
Endpoint ParseEndpoint(const std::string& url);

// Thrown by HttpCall when nothing listens at the address (the connection was
// refused): no browser runs there, as opposed to one that is slow or garbled.
class NoBrowserError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request with an empty body; the answer whatever its status. `cancel`,
// when given and set, ends the wait early (also a failure). A refused
// connection throws NoBrowserError.
HttpAnswer HttpCall(const Endpoint& endpoint, std::string_view method, const std::string& target,
                    std::chrono::milliseconds timeout, std::size_t body_limit = kMaxHttpBody,
                    const std::atomic<bool>* cancel = nullptr);

// True when every character of a target id may appear in a URL path unescaped
// and the id is of a sensible length ([A-Za-z0-9_-], 1..128).
bool IsSafeTargetId(std::string_view id);

}  // namespace velonix::devtools

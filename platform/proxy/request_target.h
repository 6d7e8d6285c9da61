// The proxy's reading of request targets: an absolute-form http URL and the
// store key it is kept under, a CONNECT authority, and the same-origin URLs a
// response's Location names. Plain functions without coroutines or Boost, so
// that the fuzz harness builds them with its sanitizers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/net_address.h"

namespace velonix {

struct RequestTarget {
  HostPort authority;  // host without brackets
  std::string path;    // origin-form: path and query
  std::string key;     // the store's key: http[s]://host[:port]/path?query
  bool https = false;  // asked inside an intercepted CONNECT
};

// An absolute-form http target ("http://host[:port][/path][?query]", any
// case in the scheme). The key spells the scheme and host in lower case and
// leaves the default port out, as the browser writes links; a fragment is
// dropped.
std::optional<RequestTarget> ParseHttpTarget(std::string_view target);

// A CONNECT target: "host:port" or "[v6]:port", the port required.
std::optional<HostPort> ParseConnectTarget(std::string_view target);

// The Host header for an authority, the scheme's default port left out.
std::string HostHeader(const HostPort& authority, bool https = false);

// The store key a Location or Content-Location value names (absolute,
// scheme-relative, absolute-path or relative to the target's folder) when
// it is on the target's own origin; nullopt for another origin or what does
// not parse.
std::optional<std::string> SameOriginKey(const RequestTarget& target, std::string_view reference);

}  // namespace velonix

// The proxy's request-target reading on any bytes: the absolute-form http
// target and its store key, the CONNECT authority, and the same-origin key a
// Location names. Input: target NUL reference.
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/net_address.h"
#include "platform/proxy/request_target.h"

namespace {

void CheckValidAuthority(const velonix::HostPort& authority) {
  // The host is one net_address accepts, and reads back as itself.
  FUZZ_CHECK(!authority.host.empty() && authority.port != 0);
  const auto again = velonix::ParseHostPort(velonix::FormatHostPort(authority), 0);
  FUZZ_CHECK(again && again->host == authority.host && again->port == authority.port);
  const auto from_header = velonix::ParseHostPort(velonix::HostHeader(authority), 80);
  FUZZ_CHECK(from_header && from_header->host == authority.host && from_header->port == authority.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string target = input.substr(0, nul);
  const std::string reference = nul == std::string::npos ? "" : input.substr(nul + 1);

  if (const auto parsed = velonix::ParseHttpTarget(target)) {
    CheckValidAuthority(parsed->authority);
    FUZZ_CHECK(!parsed->path.empty() && parsed->path.front() == '/');
    FUZZ_CHECK(parsed->path.find('#') == std::string::npos);
    FUZZ_CHECK(parsed->key.rfind("http://", 0) == 0);
    // The key is a target of its own that reads back as the same key.
    const auto again = velonix::ParseHttpTarget(parsed->key);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->key == parsed->key);
    FUZZ_CHECK(again->path == parsed->path);
    FUZZ_CHECK(again->authority.host == parsed->authority.host);
    FUZZ_CHECK(again->authority.port == parsed->authority.port);
    // Whatever a Location names on this origin is a key of this origin.
    if (const auto key = velonix::SameOriginKey(*parsed, reference)) {
      const auto named = velonix::ParseHttpTarget(*key);
      FUZZ_CHECK(named);
      FUZZ_CHECK(named->key == *key);
      FUZZ_CHECK(named->authority.host == parsed->authority.host);
      FUZZ_CHECK(named->authority.port == parsed->authority.port);
    }
  }

  if (const auto authority = velonix::ParseConnectTarget(target)) {
    CheckValidAuthority(*authority);
    // The port was required: without it there is no tunnel.
    FUZZ_CHECK(target.find(':') != std::string::npos);
  }
  return 0;
}

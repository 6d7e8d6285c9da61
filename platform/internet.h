// The internet transfer layer: a WinINet-shaped HTTP client whose transfers
// fill the cache store that the browser shares.
//
// Handles are opaque non-zero integers; 0 means failure. One handle from
// InternetOpen serves every transfer, from up to 20 threads at once; a
// connection and its request belong to the one thread that opened them.
// GetLastError is the calling thread's code of its last failed call (the
// internet library's codes: 12001..12036, see GetDllError, and those of the
// secure channel, 12037.., see InternetErrorText). The real layer is an
// HTTP/1.1 client on Boost.Beast (platform/http/); tests of the core use
// FakeInternet, or a FailingInternet that plays a few calls.
//
// https: InternetConnect to the server with INTERNET_DEFAULT_HTTPS_PORT and
// HttpOpenRequest with INTERNET_FLAG_SECURE, as InternetSchemeOf tells.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net_address.h"

namespace velonix {

using InternetHandleValue = std::intptr_t;

inline constexpr std::uint32_t INTERNET_OPEN_TYPE_PRECONFIG = 0;
inline constexpr std::uint32_t INTERNET_SERVICE_HTTP = 3;
inline constexpr std::uint16_t INTERNET_INVALID_PORT_NUMBER = 0;  // the scheme's own port
inline constexpr std::uint16_t INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr std::uint16_t INTERNET_DEFAULT_HTTPS_PORT = 443;
// HttpOpenRequest: speak TLS to the server (an https URL).
inline constexpr std::uint32_t INTERNET_FLAG_SECURE = 0x00800000;
inline constexpr std::uint32_t HTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr std::uint32_t HTTP_QUERY_STATUS_CODE = 19;

// A prefetch refused because a public page may not reach a private address.
// Our own code, never shown: bit 29 marks an application's codes, apart from
// the internet library's.
inline constexpr std::uint32_t kErrorPrivateAddressRefused = 0x20000001;

class InternetApi {
 public:
  virtual ~InternetApi() = default;

  virtual InternetHandleValue InternetOpen(const std::string& agent, std::uint32_t access_type,
                                           std::uint32_t flags) = 0;
  // server may carry a port ("host:port"), which then overrides `port`.
  virtual InternetHandleValue InternetConnect(InternetHandleValue internet, const std::string& server,
                                              std::uint16_t port, std::uint32_t service) = 0;
  // object: the file part of the URL, without its leading "/" (may be empty).
  // flags: INTERNET_FLAG_SECURE for https, else 0.
  virtual InternetHandleValue HttpOpenRequest(InternetHandleValue connection, const std::string& verb,
                                              const std::string& object, const std::string& accept,
                                              std::uint32_t flags = 0) = 0;
  // Sends the request and reads the response headers. False on failure.
  virtual bool HttpSendRequest(InternetHandleValue request) = 0;
  // The header of that level, as text (at most `capacity` bytes). False when absent.
  virtual bool HttpQueryInfo(InternetHandleValue request, std::uint32_t level, std::string& value,
                             std::size_t capacity = 1024) = 0;
  // Reads up to `size` body bytes; success with *read == 0 is the end of data.
  virtual bool InternetReadFile(InternetHandleValue request, char* buffer, std::uint32_t size,
                                std::uint32_t* read) = 0;
  virtual bool InternetCloseHandle(InternetHandleValue handle) = 0;
  // Removes the store's entry for url (and asks a shared upstream cache to purge it).
  virtual bool DeleteUrlCacheEntry(const std::string& url) = 0;
  // The calling thread's last error code; 0 when none.
  virtual std::uint32_t GetLastError() = 0;

  // Lets a blocked connect, send or read on this connection give up within about
  // 250 ms once `stop` returns true (the caller's run was stopped). The call then
  // fails. Not part of WinINet: Velonix stops workers cooperatively.
  virtual void SetStopCheck(InternetHandleValue connection, std::function<bool()> stop) = 0;

  // Marks the connection's requests as prefetches for a page of scope `page`:
  // they say "Sec-Purpose: prefetch", a 4xx or 5xx answer to them is not
  // stored, and when the page is public every hop (the first and each
  // redirect's) must connect to a public address; one that would not fails the
  // send with kErrorPrivateAddressRefused, is counted and said on stderr.
  // The address checked is the one connected to; through an upstream proxy,
  // the target's name resolved here. Not part of WinINet.
  virtual void SetPrefetchFor(InternetHandleValue connection, AddressScope page) = 0;
  // The scope of the page server "host[:port]": Public unless every address it
  // resolves to now is of another scope (then the first one's); Public when it
  // does not resolve. Honours the connection's stop check.
  virtual AddressScope ServerScope(InternetHandleValue connection, const std::string& server) = 0;
  // After a send: the scope of the address the final response came from
  // (through an upstream proxy: of its server, as ServerScope finds it).
  virtual AddressScope ConnectedScope(InternetHandleValue request) = 0;
  // Prefetches refused so far by the rule above.
  virtual std::uint64_t PrivateAddressRefusals() = 0;

  // Content codings, not part of WinINet. A layer that asks for compressed
  // bodies hands InternetReadFile's caller the decoded bytes; one that does
  // not keeps these defaults.
  //
  // The size limit of the connection's transfers, in bytes on the wire (0:
  // none): a body that decodes past 64 times it (at most 64 MB), or that is
  // not in the coding it claims, fails the read, is not stored and is said
  // on stderr.
  virtual void SetSizeLimit(InternetHandleValue /*connection*/, std::uint64_t /*bytes*/) {}
  // After a send: the body bytes of the final response taken off the
  // network so far, which the size limit counts; nullopt when they are what
  // InternetReadFile handed out.
  virtual std::optional<std::uint64_t> BodyBytesOnWire(InternetHandleValue /*request*/) {
    return std::nullopt;
  }
};

// An internet layer in which every call fails, with what the real one gives
// on failure (for a handle it does not know): opens return 0, the rest false
// (an empty value, nothing read), scopes are Public, no prefetch is refused,
// stop checks and prefetch marks are dropped. It keeps no error code
// (GetLastError says 0). A test double derives from it and overrides only the
// calls it plays.
class FailingInternet : public InternetApi {
 public:
  InternetHandleValue InternetOpen(const std::string& /*agent*/, std::uint32_t /*access_type*/,
                                   std::uint32_t /*flags*/) override {
    return 0;
  }
  InternetHandleValue InternetConnect(InternetHandleValue /*internet*/, const std::string& /*server*/,
                                      std::uint16_t /*port*/, std::uint32_t /*service*/) override {
    return 0;
  }
  InternetHandleValue HttpOpenRequest(InternetHandleValue /*connection*/, const std::string& /*verb*/,
                                      const std::string& /*object*/, const std::string& /*accept*/,
                                      std::uint32_t /*flags*/ = 0) override {
    return 0;
  }
  bool HttpSendRequest(InternetHandleValue /*request*/) override { return false; }
  bool HttpQueryInfo(InternetHandleValue /*request*/, std::uint32_t /*level*/, std::string& value,
                     std::size_t /*capacity*/ = 1024) override {
    value.clear();
    return false;
  }
  bool InternetReadFile(InternetHandleValue /*request*/, char* /*buffer*/, std::uint32_t /*size*/,
                        std::uint32_t* read) override {
    if (read) *read = 0;
    return false;
  }
  bool InternetCloseHandle(InternetHandleValue /*handle*/) override { return false; }
  bool DeleteUrlCacheEntry(const std::string& /*url*/) override { return false; }
  std::uint32_t GetLastError() override { return 0; }
  void SetStopCheck(InternetHandleValue /*connection*/, std::function<bool()> /*stop*/) override {}
  void SetPrefetchFor(InternetHandleValue /*connection*/, AddressScope /*page*/) override {}
  AddressScope ServerScope(InternetHandleValue /*connection*/, const std::string& /*server*/) override {
    return AddressScope::Public;
  }
  AddressScope ConnectedScope(InternetHandleValue /*request*/) override { return AddressScope::Public; }
  std::uint64_t PrivateAddressRefusals() override { return 0; }
};

// The port and request flags of a transfer of url: https (any letter case)
// gives INTERNET_DEFAULT_HTTPS_PORT and INTERNET_FLAG_SECURE, anything else
// INTERNET_DEFAULT_HTTP_PORT and 0. prefix is the length of its "scheme://".
struct InternetScheme {
  std::uint16_t port = INTERNET_DEFAULT_HTTP_PORT;
  std::uint32_t flags = 0;
  std::size_t prefix = 0;
};

inline InternetScheme InternetSchemeOf(std::string_view url) {
  const auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  if (starts("https://")) return {INTERNET_DEFAULT_HTTPS_PORT, INTERNET_FLAG_SECURE, 8};
  if (starts("http://")) return {INTERNET_DEFAULT_HTTP_PORT, 0, 7};
  return {};
}

}  // namespace velonix

// Network addresses as users write them: host:port authorities, the loopback
// test, and the proxy environment (http_proxy, https_proxy, no_proxy) read the
// way curl reads it. Plain C++ and POSIX, so every layer can share one reading.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velonix {

// ASCII-only lower case: header names, schemes and host names are ASCII, and
// the C locale must not change what they mean.
std::string AsciiLower(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);

// A name lookup: the IP literals a host name has, in order; none when it
// has none. The transfer layer and the proxy ask getaddrinfo unless given
// one (tests give names of their own).
using NameResolver = std::function<std::vector<std::string>(const std::string& host)>;

struct HostPort {
  std::string host;  // lower case; an IPv6 address without brackets
  std::uint16_t port = 0;
};

// 80 for http and ws, 443 for https and wss (any case), 0 for anything else.
std::uint16_t DefaultPort(std::string_view scheme);

// Reads "name", "1.2.3.4", "[v6]", each with or without ":port". Without a
// port, default_port is taken; default_port 0 makes the port required.
// Refuses an empty host, a bare IPv6 address, a port outside 1..65535 (0 too
// when allow_port_zero), and any space, control byte, '@', '/', '\\', '?', '#'.
std::optional<HostPort> ParseHostPort(std::string_view text, std::uint16_t default_port,
                                      bool allow_port_zero = false);

// "host" or "[v6]" as it goes into a URL or a Host header.
std::string BracketedHost(std::string_view host);
// BracketedHost(host) + ":" + port.
std::string FormatHostPort(const HostPort& where);

// True for an IPv4 or IPv6 literal (brackets allowed).
bool IsIpLiteral(std::string_view host);

// True for a host that names this machine without a lookup: "localhost" and
// "*.localhost" in any case (a trailing dot allowed), 127.0.0.0/8, ::1 and
// ::ffff:127.x.y.z, with or without brackets.
bool IsLoopbackHost(std::string_view host);

// The value of an environment variable by its lower-case name, else by its
// upper-case one, as curl looks them up; "" when neither is set or both are empty.
std::string ProxyEnvironment(std::string_view lower_name);
inline std::string HttpProxyFromEnvironment() { return ProxyEnvironment("http_proxy"); }
inline std::string HttpsProxyFromEnvironment() { return ProxyEnvironment("https_proxy"); }
inline std::string NoProxyFromEnvironment() { return ProxyEnvironment("no_proxy"); }

// An upstream HTTP proxy: where it listens, the hosts that bypass it, and
// the login its URL gave. The login is a secret: never logged or shown (name
// the proxy by FormatHostPort of host and port instead).
struct UpstreamProxy {
  std::string host;  // lower case; an IPv6 address without brackets
  std::uint16_t port = 0;
  std::string no_proxy;    // a no_proxy list (see NoProxyMatches)
  std::string user{};      // percent-decoded; user and password both empty: no login
  std::string password{};  // percent-decoded
};

// Reads an upstream proxy setting as curl does: "host[:port]" or
// "http://[user[:password]@]host[:port][/]", port 80 when none is given.
// nullopt when the text is empty, names another scheme (only plain HTTP
// proxies are spoken to) or is malformed.
std::optional<UpstreamProxy> ParseUpstreamProxy(std::string_view text, std::string no_proxy = {});
// The http proxy of the environment (http_proxy / HTTP_PROXY) with its
// no_proxy / NO_PROXY list; nullopt when none is set or it cannot be read.
std::optional<UpstreamProxy> UpstreamFromEnvironment();
// The Proxy-Authorization value for the proxy's login ("Basic " and the
// base64 of "user:password"); "" when it has none.
std::string ProxyAuthorization(const UpstreamProxy& proxy);

// True when host:port is exempt from the proxy by a no_proxy list: entries
// split by commas or spaces; "*" matches everything; "example.com",
// ".example.com" and "*.example.com" match the domain and every name under
// it; "entry:port" matches only that port; IPv6 entries with or without
// brackets; IP literals match exactly or by CIDR ("10.0.0.0/8", "fc00::/7").
// Case-insensitive; a trailing dot of the host is ignored.
bool NoProxyMatches(std::string_view host, std::uint16_t port, std::string_view no_proxy);

// Where an address leads, for the rule that a page on a public server may not
// send the prefetcher into the user's own networks.
enum class AddressScope { Public, Private, Loopback, LinkLocal, Unspecified };

// The scope of an IPv4 or IPv6 literal (brackets and a "%zone" allowed):
// 127/8 and ::1 Loopback; 10/8, 172.16/12, 192.168/16, 100.64/10 (carrier NAT),
// fc00::/7 and the old site-local fec0::/10 Private; 169.254/16 and fe80::/10
// LinkLocal; 0/8 and :: Unspecified (both reach this machine on Linux).
// IPv6 forms that carry an IPv4 address (::ffff:a.b.c.d, ::a.b.c.d, NAT64's
// 64:ff9b::/96, 6to4's 2002::/16) take that address's scope. Anything else,
// names included, is Public: a name says nothing until it is resolved.
AddressScope ScopeOf(std::string_view ip_literal);

// Whether a transfer asked for by a page of scope `page` may connect to an
// address of scope `target`: a public page reaches public addresses only.
constexpr bool PageMayReach(AddressScope page, AddressScope target) {
  return target == AddressScope::Public || page != AddressScope::Public;
}

// "public", "private", "loopback", "link-local", "unspecified".
const char* ScopeName(AddressScope scope);

}  // namespace velonix

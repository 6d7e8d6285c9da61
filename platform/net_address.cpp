/*
 * Parses and classifies addresses given as text, without any name lookup. ParseIp is the common
 * base: it turns a literal into bytes, on which the loopback test, the CIDR match and the scope
 * rules work. Proxy settings go from the environment through ParseUpstreamProxy, which splits off
 * the login and leaves the rest to ParseHostPort. NoProxyMatches normalizes the host once and then
 * tries the list entry by entry. The functions share no mutable state, and malformed input gives
 * nullopt or a plain default, not an exception.
 */
#include "platform/net_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace velonix {

namespace {

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Strips one matching pair only, so "[::1]" gives "::1" while a lone "[" comes back as it is. The
// result is a view into the caller's text.
std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Takes digits only, with no sign or space. The digit limit also rules out overflow: callers pass
// at most 5, so the value stays within 99999. Leading zeros count towards the limit.
std::optional<unsigned> ParseDecimal(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// An IP literal as 16 bytes (IPv4 in the first 4) and its family.
struct IpBytes {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<IpBytes> ParseIp(std::string_view text) {
  text = Unbracketed(text);
  // No IPv4 or IPv6 literal is this long, so longer text is refused before it is copied.
  if (text.empty() || text.size() > 63) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(text);
  IpBytes out;
  // For IPv4 only the first 4 bytes are written and the rest stay zero, so code that reads the
  // bytes must check the family first.
  if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

// Both addresses must be of one family and bits must not exceed its width. With bits at 128 there
// is no remainder, so bytes[16] is never read.
bool SamePrefix(const IpBytes& a, const IpBytes& b, unsigned bits) {
  for (unsigned i = 0; i < bits / 8; ++i)
    if (a.bytes[i] != b.bytes[i]) return false;
  if (const unsigned rest = bits % 8; rest != 0) {
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((a.bytes[bits / 8] & mask) != (b.bytes[bits / 8] & mask)) return false;
  }
  return true;
}

// Takes an unsigned char so that bytes from 0x80 up compare as large values and pass. A colon is
// not refused here because ParseHostPort has already split on it.
bool ValidHostByte(unsigned char c) {
  return c > ' ' && c != 0x7f && c != '@' && c != '/' && c != '\\' && c != '?' && c != '#' && c != '[' &&
         c != ']';
}

// One no_proxy entry against a host (lower case, no brackets, no trailing dot).
bool EntryMatches(std::string_view entry, std::string_view host, const std::optional<IpBytes>& host_ip,
                  std::uint16_t port) {
  if (entry == "*") return true;
  // An optional ":port": after "]" for an IPv6 address, after the only colon otherwise.
  std::string_view port_text;
  // Reading front() relies on the caller having skipped empty entries.
  if (entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < entry.size()) {
      // Only a port may follow the bracket, so a prefix length belongs inside: "[fc00::/7]" can
      // match, "[fc00::]/7" cannot.
      if (entry[close + 1] != ':') return false;
      port_text = entry.substr(close + 2);
      if (port_text.empty()) return false;
    }
    entry = entry.substr(1, close - 1);
  } else if (const auto colon = entry.find(':');
             colon != std::string_view::npos && entry.rfind(':') == colon) {
    port_text = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
    if (port_text.empty()) return false;
  }
  if (!port_text.empty()) {
    const auto wanted = ParseDecimal(port_text, 5);
    if (!wanted || *wanted != port) return false;
  }
  // Entries such as ":8080" or "[]" have nothing left to compare, and the front() call further
  // down needs at least one character.
  if (entry.empty()) return false;

  if (host_ip) {
    // An address matches addresses only, exactly or by prefix.
    std::string_view address = entry;
    std::optional<unsigned> bits;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
      address = entry.substr(0, slash);
      bits = ParseDecimal(entry.substr(slash + 1), 3);
      if (!bits) return false;
    }
    const auto ip = ParseIp(address);
    if (!ip || ip->family != host_ip->family) return false;
    const unsigned width = ip->family == AF_INET ? 32 : 128;
    // Refuses a mask such as /33 on IPv4, and keeps SamePrefix within the array.
    if (bits && *bits > width) return false;
    // Without a mask the whole width is compared, which is an exact match.
    return SamePrefix(*ip, *host_ip, bits.value_or(width));
  }

  // Brings the three spellings to one: "*.example.com" loses the star, then the dot, and ends as
  // "example.com", which also matches the bare domain.
  if (entry.starts_with("*.")) entry.remove_prefix(1);
  if (entry.front() == '.') entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // The character before the suffix must be a dot. "badexample.com" ends with "example.com", but
  // index 14 - 11 - 1 = 2 holds a 'd', so it does not match. The size test comes first so that the
  // index cannot wrap.
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerChar(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The length test also keeps b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

std::uint16_t DefaultPort(std::string_view scheme) {
  if (EqualsNoCase(scheme, "http") || EqualsNoCase(scheme, "ws")) return 80;
  if (EqualsNoCase(scheme, "https") || EqualsNoCase(scheme, "wss")) return 443;
  return 0;
}

std::optional<HostPort> ParseHostPort(std::string_view text, std::uint16_t default_port,
                                      bool allow_port_zero) {
  HostPort out;
  std::string_view host;
  std::string_view port_text;
  // Kept apart from port_text so that "host:" counts as giving a port. Its empty text then fails
  // in ParseDecimal and does not fall back to the default port.
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
    const auto ip = ParseIp(host);
    if (!ip || ip->family != AF_INET6) return std::nullopt;
  } else {
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
      if (text.rfind(':') != colon) return std::nullopt;  // a bare IPv6 address needs brackets
      port_text = text.substr(colon + 1);
      has_port = true;
    }
    host = text.substr(0, colon);
    for (char c : host)
      if (!ValidHostByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (host.empty() || host.size() > 255) return std::nullopt;
  out.host = AsciiLower(host);
  if (!has_port) {
    if (default_port == 0) return std::nullopt;
    out.port = default_port;
    return out;
  }
  const auto port = ParseDecimal(port_text, 5);
  // Five digits can reach 99999, so the range has to be checked before the cast to 16 bits.
  if (!port || *port > 65535 || (*port == 0 && !allow_port_zero)) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

// Any colon is taken as the sign of an IPv6 address, so pass a host without its port: "name:80"
// would come back in brackets. A host that already has brackets is not wrapped again.
std::string BracketedHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with("["))
    return "[" + std::string(host) + "]";
  return std::string(host);
}

std::string FormatHostPort(const HostPort& where) {
  return BracketedHost(where.host) + ":" + std::to_string(where.port);
}

bool IsIpLiteral(std::string_view host) { return ParseIp(host).has_value(); }

bool IsLoopbackHost(std::string_view host) {
  host = Unbracketed(host);
  if (const auto ip = ParseIp(host)) {
    if (ip->family == AF_INET) return ip->bytes[0] == 127;
    static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<unsigned char, 12> kV4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (ip->bytes == kV6Loopback) return true;
    // In the mapped form the IPv4 address starts at byte 12, so that byte alone decides on
    // 127.x.y.z.
    return std::memcmp(ip->bytes.data(), kV4Mapped.data(), kV4Mapped.size()) == 0 && ip->bytes[12] == 127;
  }
  std::string name = AsciiLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  // ".localhost" is 10 characters long, so the size test demands something in front of the dot.
  return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
}

std::string ProxyEnvironment(std::string_view lower_name) {
  const std::string lower(lower_name);
  std::string upper = lower;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // A variable that is set but empty counts as unset, so an empty lower-case one still lets the
  // upper-case one apply.
  if (const char* v = std::getenv(lower.c_str()); v && *v) return v;
  if (const char* v = std::getenv(upper.c_str()); v && *v) return v;
  return "";
}

namespace {

// Returns -1 for anything but a hex digit. Callers must test for that before doing arithmetic with
// the result.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerChar(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A sequence cut short by the end, such as "%4", is copied as it stands. Decoded output is not
    // read again: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Packs three bytes into 24 bits and emits them as four 6-bit table indexes. "a:b" is 0x613a62,
// which splits into 24, 19, 41, 34 and gives "YTpi".
std::string Base64(std::string_view in) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kTable[(v >> s) & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits and '=' pads the group to
  // four characters: "a:" gives "YTo=" and "a" gives "YQ==".
  if (i < in.size()) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < in.size() ? kTable[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::optional<UpstreamProxy> ParseUpstreamProxy(std::string_view text, std::string no_proxy) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
    if (!EqualsNoCase(text.substr(0, scheme), "http")) return std::nullopt;
    text.remove_prefix(scheme + 3);
  }
  // The cut at the first slash comes before the login is split off, so a slash in a user name or
  // password has to be written as "%2F".
  text = text.substr(0, text.find('/'));
  UpstreamProxy out;
  // Searching from the right lets a password contain a raw '@': "u:p@ss@proxy:3128" has the login
  // "u:p@ss" and the host "proxy".
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    const std::string_view login = text.substr(0, at);
    const auto colon = login.find(':');
    // Split at the first colon and decode afterwards. The password may then contain colons, and a
    // "%3A" in the user name does not end it. Without a colon the whole login is the user.
    out.user = PercentDecoded(login.substr(0, colon));
    if (colon != std::string_view::npos) out.password = PercentDecoded(login.substr(colon + 1));
    text.remove_prefix(at + 1);
  }
  auto where = ParseHostPort(text, 80);
  if (!where) return std::nullopt;
  out.host = std::move(where->host);
  out.port = where->port;
  out.no_proxy = std::move(no_proxy);
  return out;
}

std::optional<UpstreamProxy> UpstreamFromEnvironment() {
  return ParseUpstreamProxy(HttpProxyFromEnvironment(), NoProxyFromEnvironment());
}

std::string ProxyAuthorization(const UpstreamProxy& proxy) {
  // One non-empty part is enough to send a login. A password alone is encoded as ":password".
  if (proxy.user.empty() && proxy.password.empty()) return "";
  return "Basic " + Base64(proxy.user + ":" + proxy.password);
}

bool NoProxyMatches(std::string_view host, std::uint16_t port, std::string_view no_proxy) {
  // EntryMatches compares exact characters, so the host is brought to its expected form here:
  // lower case, no brackets, no trailing dot.
  std::string name = AsciiLower(Unbracketed(host));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  const auto host_ip = ParseIp(name);
  std::size_t start = 0;
  while (start < no_proxy.size()) {
    // A list such as "a, b" yields an empty piece between the comma and the space. The empty test
    // below skips it, which EntryMatches depends on.
    std::size_t end = no_proxy.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = no_proxy.size();
    const std::string entry = AsciiLower(TrimSpace(no_proxy.substr(start, end - start)));
    start = end + 1;
    if (!entry.empty() && EntryMatches(entry, name, host_ip, port)) return true;
  }
  return false;
}

namespace {

AddressScope ScopeOfV4(const unsigned char* a) {
  if (a[0] == 0) return AddressScope::Unspecified;
  if (a[0] == 127) return AddressScope::Loopback;
  // The masks stand for ranges of the second byte: & 0xf0 equal to 16 accepts 16 to 31, and & 0xc0
  // equal to 64 accepts 64 to 127.
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
      (a[0] == 100 && (a[1] & 0xc0) == 64)) {
    return AddressScope::Private;
  }
  if (a[0] == 169 && a[1] == 254) return AddressScope::LinkLocal;
  return AddressScope::Public;
}

bool AllZero(const unsigned char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace

AddressScope ScopeOf(std::string_view ip_literal) {
  std::string_view text = Unbracketed(TrimSpace(ip_literal));
  // inet_pton does not accept a zone, so "fe80::1%eth0" is cut to "fe80::1". Brackets are removed
  // first because the zone stands inside them.
  if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  const auto ip = ParseIp(text);
  if (!ip) return AddressScope::Public;
  const unsigned char* b = ip->bytes.data();
  if (ip->family == AF_INET) return ScopeOfV4(b);
  if (AllZero(b, 16)) return AddressScope::Unspecified;
  if (AllZero(b, 15) && b[15] == 1) return AddressScope::Loopback;
  // Forms that carry an IPv4 address and lead to it.
  if (AllZero(b, 10) && b[10] == 0xff && b[11] == 0xff) return ScopeOfV4(b + 12);  // ::ffff:a.b.c.d
  if (AllZero(b, 12)) return ScopeOfV4(b + 12);                                    // ::a.b.c.d
  // The eight bytes not listed are zero, so the comparison covers the full 96-bit prefix.
  static constexpr unsigned char kNat64[12] = {0x00, 0x64, 0xff, 0x9b};
  if (std::memcmp(b, kNat64, 12) == 0) return ScopeOfV4(b + 12);
  if (b[0] == 0x20 && b[1] == 0x02) return ScopeOfV4(b + 2);                // 6to4
  if ((b[0] & 0xfe) == 0xfc) return AddressScope::Private;                  // fc00::/7
  // The top two bits of the second byte tell the two fe ranges apart: 0xc0 and up is fec0::/10,
  // while 0x80 to 0xbf is fe80::/10 in the next test.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return AddressScope::Private;  // fec0::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressScope::LinkLocal;
  return AddressScope::Public;
}

const char* ScopeName(AddressScope scope) {
  switch (scope) {
    case AddressScope::Public:
      return "public";
    case AddressScope::Private:
      return "private";
    case AddressScope::Loopback:
      return "loopback";
    case AddressScope::LinkLocal:
      return "link-local";
    case AddressScope::Unspecified:
      return "unspecified";
  }
  // Reached only by a value outside the enumerators, since each of them returns in the switch.
  return "public";
}

}  // namespace velonix

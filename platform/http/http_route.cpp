// Where a transfer goes: its URL as the request line and the store key carry
// it, the next URL of a redirect, and the upstream proxy it goes through
// (read by net_address.h's one reader, which the built-in proxy shares).
#include <algorithm>
#include <cctype>

#include "platform/http/internet_state.h"

namespace velonix {

using namespace internet_internal;

namespace internet_internal {

namespace {

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && AsciiLower(s.substr(0, prefix.size())) == prefix;
}

// A host name or address as it may appear in a URL; anything else (spaces,
// line breaks, "@", "/") is refused so no page can steer the request.
bool ValidHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  }
  return std::all_of(host.begin(), host.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

// The proxy as the transfers use it; nullopt when its host is none a URL may name.
std::optional<ProxyConfig> ConfigFor(const std::optional<UpstreamProxy>& upstream) {
  if (!upstream) return std::nullopt;
  UrlHost where{BracketedHost(upstream->host), upstream->port};
  if (!ValidHost(where.host)) return std::nullopt;
  return ProxyConfig{std::move(where), ProxyAuthorization(*upstream), upstream->no_proxy};
}

}  // namespace

std::optional<UrlHost> ParseUrlHost(const std::string& text, std::uint16_t default_port) {
  auto parsed = ParseHostPort(text, default_port == 0 ? INTERNET_DEFAULT_HTTP_PORT : default_port);
  if (!parsed) return std::nullopt;
  UrlHost out{BracketedHost(parsed->host), parsed->port};
  if (!ValidHost(out.host)) return std::nullopt;
  return out;
}

std::string Authority(const UrlHost& hp, bool secure) {
  return hp.port == (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT)
             ? hp.host
             : hp.host + ":" + std::to_string(hp.port);
}

// A raw space or line break from a hostile page would otherwise split or
// inject header lines.
std::string MakeTarget(const std::string& object) {
  std::string path = object;
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  path.insert(path.begin(), '/');  // object is the file part after the host's "/": "/b" is "//b"
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<HttpUrl> ParseHttpUrl(const std::string& url) {
  const InternetScheme scheme = InternetSchemeOf(url);
  if (scheme.prefix == 0) return std::nullopt;
  std::string rest = url.substr(scheme.prefix);
  std::size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (authority.find('@') != std::string::npos) return std::nullopt;
  auto where = ParseUrlHost(authority, scheme.port);
  if (!where) return std::nullopt;
  std::string object = end == std::string::npos ? "" : rest.substr(end);
  if (!object.empty() && object.front() == '/') object.erase(0, 1);
  return HttpUrl{*where, MakeTarget(object), scheme.flags != 0};
}

std::optional<HttpUrl> ResolveLocation(const HttpUrl& base, const std::string& location) {
  std::string loc = Trim(location);
  if (loc.empty()) return std::nullopt;
  if (StartsWithNoCase(loc, base.Scheme())) return ParseHttpUrl(loc);
  if (loc.rfind("//", 0) == 0) return ParseHttpUrl((base.secure ? "https:" : "http:") + loc);
  // Another scheme ("https:" from http and the reverse, "ftp:") is the
  // caller's to follow: it opens the transfer the scheme needs.
  std::size_t colon = loc.find(':');
  std::size_t slash = loc.find_first_of("/?#");
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return std::nullopt;
  HttpUrl next = base;
  if (loc.front() == '/') {
    next.target = MakeTarget(loc.substr(1));
  } else if (loc.front() == '?') {
    next.target = MakeTarget(base.target.substr(1, base.target.find('?') - 1) + loc);
  } else {
    std::string path = base.target.substr(0, base.target.find('?'));
    path = path.substr(0, path.rfind('/') + 1);
    next.target = MakeTarget(path.substr(1) + loc);
  }
  return next;
}

}  // namespace internet_internal

void BeastInternet::Impl::ReadProxies() {
  const std::string no_proxy = options.no_proxy ? *options.no_proxy : NoProxyFromEnvironment();
  proxy =
      ConfigFor(ParseUpstreamProxy(options.proxy ? *options.proxy : HttpProxyFromEnvironment(), no_proxy));
  // A proxy given here serves https too; otherwise https_proxy, as for curl.
  const std::string https = options.https_proxy ? *options.https_proxy
                            : options.proxy     ? *options.proxy
                                                : HttpsProxyFromEnvironment();
  https_proxy = ConfigFor(ParseUpstreamProxy(https, no_proxy));
}

const ProxyConfig* BeastInternet::Impl::ProxyFor(const HttpUrl& url) const {
  const std::optional<ProxyConfig>& via = url.secure ? https_proxy : proxy;
  if (!via || NoProxyMatches(url.where.host, url.where.port, via->no_proxy)) return nullptr;
  return &*via;
}

bool BypassesProxy(const std::string& host, std::uint16_t port, const std::string& no_proxy) {
  return NoProxyMatches(host, port, no_proxy);
}

std::string StoreKeyForUrl(const std::string& url) {
  auto parsed = ParseHttpUrl(url);
  return parsed ? parsed->Key() : "";
}

// Host and port only: the login stays out of anything shown.
std::string BeastInternet::UpstreamProxy() const {
  return impl_->proxy ? impl_->proxy->where.host + ":" + std::to_string(impl_->proxy->where.port) : "";
}

std::string BeastInternet::UpstreamHttpsProxy() const {
  const auto& via = impl_->https_proxy;
  return via ? via->where.host + ":" + std::to_string(via->where.port) : "";
}

}  // namespace velonix

#include "platform/proxy/request_target.h"

#include "platform/store/cache_store.h"

namespace velonix {

std::optional<RequestTarget> ParseHttpTarget(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !EqualsNoCase(target.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = target.substr(kScheme.size());
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  auto parsed = ParseHostPort(authority, 80);
  if (!parsed) return std::nullopt;
  RequestTarget out;
  out.authority = *parsed;
  out.path = path;
  out.key = StoreKey(parsed->host, parsed->port, path);
  return out;
}

std::optional<HostPort> ParseConnectTarget(std::string_view target) { return ParseHostPort(target, 0); }

std::string HostHeader(const HostPort& authority, bool https) {
  return authority.port == (https ? 443 : 80) ? BracketedHost(authority.host) : FormatHostPort(authority);
}

std::optional<std::string> SameOriginKey(const RequestTarget& target, std::string_view reference) {
  if (reference.empty()) return std::nullopt;
  std::string absolute;
  if (reference.rfind("//", 0) == 0) {
    absolute = "http:" + std::string(reference);
  } else if (reference.find("://") != std::string_view::npos) {
    absolute = std::string(reference);
  } else if (reference.front() == '/') {
    return StoreKey(target.authority.host, target.authority.port, reference);
  } else {
    // Relative to the target's folder.
    const std::string_view path = std::string_view(target.path).substr(0, target.path.find('?'));
    return StoreKey(target.authority.host, target.authority.port,
                    std::string(path.substr(0, path.rfind('/') + 1)) + std::string(reference));
  }
  auto other = ParseHttpTarget(absolute);
  if (!other || !EqualsNoCase(other->authority.host, target.authority.host) ||
      other->authority.port != target.authority.port)
    return std::nullopt;
  return other->key;
}

}  // namespace velonix

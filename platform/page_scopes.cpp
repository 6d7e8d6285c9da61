#include "platform/page_scopes.h"

namespace velonix {

std::string PageScopes::KeyOf(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  const std::string scheme = AsciiLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = url.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::uint16_t default_port = DefaultPort(scheme);
  const auto where = ParseHostPort(authority, default_port);
  if (!where) return {};
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  std::string key =
      scheme + "://" + (where->port == default_port ? BracketedHost(where->host) : FormatHostPort(*where));
  if (key.size() + path.size() + 1 > kMaxKeyLength) return {};
  key += path.empty() ? std::string_view("/") : path;
  return key;
}

void PageScopes::Record(std::string_view url, AddressScope scope) {
  std::string key = KeyOf(url);
  if (key.empty()) return;
  MutexLock lock(mutex_);
  if (const auto found = entries_.find(key); found != entries_.end()) {
    found->second.scope = MostRestrictive(found->second.scope, scope);
    order_.splice(order_.end(), order_, found->second.age);
    return;
  }
  if (entries_.size() >= kMaxEntries) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  entries_.emplace(std::move(key), Entry{scope, std::prev(order_.end())});
}

std::optional<AddressScope> PageScopes::Find(std::string_view url) const {
  const std::string key = KeyOf(url);
  if (key.empty()) return std::nullopt;
  MutexLock lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second.scope;
}

AddressScope PageScopes::ScopeOfPage(std::string_view url) const {
  return Find(url).value_or(AddressScope::Public);
}

std::size_t PageScopes::Size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace velonix

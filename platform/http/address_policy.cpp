#include "platform/http/address_policy.h"

#include <cstdio>

namespace velonix {

AddressScope ScopeOfAnswers(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return AddressScope::Public;
  for (const auto& address : addresses) {
    if (ScopeOf(address) == AddressScope::Public) return AddressScope::Public;
  }
  return ScopeOf(addresses.front());
}

std::string UrlForLog(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

bool AddressPolicy::Allows(AddressScope page, const std::string& address, const std::string& url) {
  if (PageMayReach(page, ScopeOf(address))) return true;
  Refuse(url);
  return false;
}

bool AddressPolicy::AllowsAll(AddressScope page, const std::vector<std::string>& addresses,
                              const std::string& url) {
  for (const auto& address : addresses) {
    if (!PageMayReach(page, ScopeOf(address))) {
      Refuse(url);
      return false;
    }
  }
  return true;
}

void AddressPolicy::Refuse(const std::string& url) {
  refusals_.fetch_add(1, std::memory_order_relaxed);
  // One line per refused link: quiet for the user, visible in a log.
  std::fprintf(stderr, "velonix: not prefetching %s: a public page may not reach a private address\n",
               UrlForLog(url).c_str());
}

}  // namespace velonix

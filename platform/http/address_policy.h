// The prefetcher's rule for the user's own networks: a page on a public server
// may not make a worker connect to a loopback, private, link-local or
// unspecified address, as browsers' local network access rules keep web pages
// out of them. Shared by the transfer layer's hops.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net_address.h"

namespace velonix {

// The scope of a set of answers for one name: Public when any is public (the
// page could have come from it), else the first's; Public when there are none.
AddressScope ScopeOfAnswers(const std::vector<std::string>& addresses);

// The URL as a refusal names it: without its query and fragment, which may
// carry a user's tokens.
std::string UrlForLog(const std::string& url);

class AddressPolicy {
 public:
  // Whether a prefetch for a page of scope `page` may connect to `address`
  // (an IP literal). A refusal is counted and said on stderr, naming url.
  bool Allows(AddressScope page, const std::string& address, const std::string& url);
  // The same for every address of a name, when the worker cannot see which
  // one will be used (through an upstream proxy): all must be allowed.
  bool AllowsAll(AddressScope page, const std::vector<std::string>& addresses, const std::string& url);
  // Without the check: counts and says one refusal.
  void Refuse(const std::string& url);
  [[nodiscard]] std::uint64_t Refusals() const { return refusals_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> refusals_{0};
};

}  // namespace velonix

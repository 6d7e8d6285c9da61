// The user's controls over the store, in section [Store] of the settings
// file: how much it may hold (LimitMiB) and the hosts it keeps out
// (ExcludedHosts), never loaded ahead and never stored.
//
// Pure functions and one small shared table, no Qt: the settings store
// (gui/settings_store.h) reads and writes the texts, the engine and the proxy
// ask ExcludedHosts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace velonix {

inline constexpr std::string_view kStoreSection = "Store";
inline constexpr std::string_view kStoreLimitKey = "LimitMiB";
inline constexpr std::string_view kExcludedHostsKey = "ExcludedHosts";

inline constexpr int kDefaultStoreLimitMiB = 1024;
// Below a few pages' worth the store would only churn; above a tebibyte is
// no longer a limit anyone means.
inline constexpr int kMinStoreLimitMiB = 16;
inline constexpr int kMaxStoreLimitMiB = 1024 * 1024;

struct StoreLimitReading {
  int mib = kDefaultStoreLimitMiB;
  // Why the text could not be used as it stands; empty when it could.
  std::string problem;
};

// A stored LimitMiB: a whole number of mebibytes in range. One that is no
// whole number gives the default, one out of range is brought into it; both
// say so.
StoreLimitReading ReadStoreLimit(std::string_view text);

[[nodiscard]] constexpr std::uint64_t StoreLimitBytes(int mib) {
  return static_cast<std::uint64_t>(mib < 0 ? 0 : mib) << 20;
}

struct HostListReading {
  std::vector<std::string> hosts;  // lower case, each once, in the order given
  // The entries that are no host name, named; empty when there are none.
  std::string problem;
};

// A list of hosts separated by commas, spaces or line breaks. Each is a host
// name (letters, digits, '-' and '.'), an IPv4 address or an IPv6 one in
// brackets; "*.example.com" and ".example.com" mean example.com, which
// always takes its subdomains along. An entry with a scheme, port or path
// is no host and is left out, named in problem.
HostListReading ParseHostList(std::string_view text);

// The stored text of a list: its hosts joined by ", ".
std::string HostListText(const std::vector<std::string>& hosts);

// The host of an absolute URL ("http://User@WWW.Example.com.:8080/a" gives
// "www.example.com"); empty when the URL names none.
std::string UrlHost(std::string_view url);

// True when host (a bare host, any case) is one of hosts or under one of
// them: "example.com" keeps out "www.example.com", not "badexample.com".
bool HostListed(const std::vector<std::string>& hosts, std::string_view host);

// Both settings as the Setting tab's "More..." dialog holds them.
struct StoreControls {
  int limit_mib = kDefaultStoreLimitMiB;
  std::vector<std::string> excluded_hosts;
};

// The hosts kept out, shared by the main thread (which sets them), the
// engine's passes, the workers and the proxy's threads. Thread-safe.
class ExcludedHosts {
 public:
  void Set(std::vector<std::string> hosts) EXCLUDES(mutex_);
  [[nodiscard]] std::vector<std::string> Hosts() const EXCLUDES(mutex_);
  // For a bare host, as the proxy has it.
  [[nodiscard]] bool ExcludesHost(std::string_view host) const EXCLUDES(mutex_);
  // For an absolute URL, as the engine has it.
  [[nodiscard]] bool ExcludesUrl(std::string_view url) const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::vector<std::string> hosts_ GUARDED_BY(mutex_);
};

}  // namespace velonix

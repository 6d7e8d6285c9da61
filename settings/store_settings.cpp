#include "settings/store_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velonix {

namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string Lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

bool IsBracketedIpv6(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  host = host.substr(1, host.size() - 2);
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
}

}  // namespace

StoreLimitReading ReadStoreLimit(std::string_view text) {
  StoreLimitReading reading;
  const std::string_view digits = Trimmed(text);
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const std::string shown(digits.substr(0, 40));
  if (digits.empty() || error == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    reading.problem = "is \"" + shown +
                      "\", not a whole number of MiB: " + std::to_string(kDefaultStoreLimitMiB) + " is used";
    return reading;
  }
  if (error == std::errc::result_out_of_range || value > kMaxStoreLimitMiB) {
    reading.mib = kMaxStoreLimitMiB;
    reading.problem = "is " + shown + ", more than " + std::to_string(kMaxStoreLimitMiB) + ": " +
                      std::to_string(reading.mib) + " is used";
  } else if (value < kMinStoreLimitMiB) {
    reading.mib = kMinStoreLimitMiB;
    reading.problem = "is " + shown + ", less than " + std::to_string(kMinStoreLimitMiB) + ": " +
                      std::to_string(reading.mib) + " is used";
  } else {
    reading.mib = static_cast<int>(value);
  }
  return reading;
}

HostListReading ParseHostList(std::string_view text) {
  HostListReading reading;
  std::string bad;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find_first_of(", \t\r\n;", at);
    std::string_view entry =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (entry.empty()) continue;
    std::string host = Lowered(entry);
    if (host.starts_with("*.")) {
      host.erase(0, 2);
    } else if (host.starts_with(".")) {
      host.erase(0, 1);
    }
    if (host.ends_with('.')) host.pop_back();
    if (!IsHostName(host) && !IsBracketedIpv6(host)) {
      bad += (bad.empty() ? "\"" : ", \"") + std::string(entry.substr(0, 60)) + "\"";
      continue;
    }
    if (std::find(reading.hosts.begin(), reading.hosts.end(), host) == reading.hosts.end())
      reading.hosts.push_back(std::move(host));
  }
  if (!bad.empty())
    reading.problem =
        bad + (bad.find(", ") == std::string::npos ? " is" : " are") +
        " no host name and left out (write a host such as example.com, without http:// or a path)";
  return reading;
}

std::string HostListText(const std::vector<std::string>& hosts) {
  std::string text;
  for (const std::string& host : hosts) text += (text.empty() ? "" : ", ") + host;
  return text;
}

std::string UrlHost(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    return close == std::string_view::npos ? "" : Lowered(authority.substr(0, close + 1));
  }
  std::string host = Lowered(authority.substr(0, authority.find(':')));
  if (host.ends_with('.')) host.pop_back();
  return host;
}

bool HostListed(const std::vector<std::string>& hosts, std::string_view host) {
  if (hosts.empty() || host.empty()) return false;
  std::string bare = Lowered(host);
  if (bare.ends_with('.')) bare.pop_back();
  // The proxy may have an IPv6 host without its brackets.
  if (bare.find(':') != std::string::npos && !bare.starts_with('[')) bare = "[" + bare + "]";
  for (const std::string& listed : hosts) {
    if (bare == listed) return true;
    // An address stands for itself alone; a name takes its subdomains.
    const bool address =
        listed.front() == '[' || listed.find_first_not_of("0123456789.") == std::string::npos;
    if (!address && bare.size() > listed.size() && bare.ends_with(listed) &&
        bare[bare.size() - listed.size() - 1] == '.')
      return true;
  }
  return false;
}

void ExcludedHosts::Set(std::vector<std::string> hosts) {
  MutexLock lock(mutex_);
  hosts_ = std::move(hosts);
}

std::vector<std::string> ExcludedHosts::Hosts() const {
  MutexLock lock(mutex_);
  return hosts_;
}

bool ExcludedHosts::ExcludesHost(std::string_view host) const {
  MutexLock lock(mutex_);
  return HostListed(hosts_, host);
}

bool ExcludedHosts::ExcludesUrl(std::string_view url) const {
  MutexLock lock(mutex_);
  if (hosts_.empty()) return false;
  return HostListed(hosts_, UrlHost(url));
}

}  // namespace velonix

// PageScopes: where the pages and frames served to the browser came from,
// so that a page's links are judged by the address its answer actually came
// from, not by what its name answers later.
//
// The proxy records the scope of the peer it read each answer from; the
// engine reads it when a worker starts on a link. A page with no record (not
// served by the proxy, served from the store only, pushed out, or with a URL
// too long to keep) counts as public. A URL keeps the most restrictive scope
// recorded for it: once public, always public.
//
// Bounded against a hostile page that makes many URLs: at most kMaxEntries,
// the oldest pushed out first, and no key over kMaxKeyLength bytes.
//
// Thread-safe: one mutex guards the table.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/net_address.h"
#include "platform/thread_annotations.h"

namespace velonix {

// The more restrictive of two page scopes: Public when either is, as a
// public page may reach less than any other.
constexpr AddressScope MostRestrictive(AddressScope a, AddressScope b) {
  return a == AddressScope::Public || b == AddressScope::Public ? AddressScope::Public : a;
}

class PageScopes {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxKeyLength = 2048;

  // The key a page URL is kept under: "http://host[:port]/path" or
  // "https://...", the scheme and host in lower case, without login, default
  // port, query or fragment (the engine knows its pages without their query).
  // Empty for any other URL, a malformed authority, or a key past the limit.
  static std::string KeyOf(std::string_view url);

  // The proxy read url's answer from a peer of that scope. Ignored for a URL
  // without a key.
  void Record(std::string_view url, AddressScope scope) EXCLUDES(mutex_);
  // What was recorded for url; nullopt when nothing is.
  [[nodiscard]] std::optional<AddressScope> Find(std::string_view url) const EXCLUDES(mutex_);
  // The scope url counts as: its record, else Public.
  [[nodiscard]] AddressScope ScopeOfPage(std::string_view url) const EXCLUDES(mutex_);
  [[nodiscard]] std::size_t Size() const EXCLUDES(mutex_);

 private:
  struct Entry {
    AddressScope scope;
    std::list<std::string>::iterator age;
  };
  mutable Mutex mutex_;
  // Oldest first.
  std::list<std::string> order_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace velonix

// Where a response read from the network goes into the store: the one head
// that the internet client and the proxy both write for what they fetched.
//
// Whether the response may be stored at all (RFC 9111, the caller's own
// limits) is the caller's to decide first. Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/store/cache_store.h"

namespace velonix {

// A response's head as it arrived, with the request it answers.
struct ResponseHead {
  std::string_view key;  // the store key (StoreKey)
  int status = 0;
  std::string_view reason;
  const HeaderList& headers;          // as received
  const HeaderList& request_headers;  // as sent
  std::int64_t request_time = 0;      // unix seconds when the request went out
  std::int64_t response_time = 0;     // unix seconds when the head arrived
};

// The entry's head as the store keeps it: hop-by-hop fields and X-Cache
// (which every cache sets for itself) left out, the request's values of the
// fields Vary names kept, validated when it arrived.
CacheEntryInfo EntryInfoFor(const ResponseHead& response);

// Starts the store's entry for the response; nullptr when the store cannot
// take it. `made`, when given, receives the head as stored.
std::unique_ptr<CacheEntryWriter> BeginEntry(CacheStore& store, const ResponseHead& response,
                                             CacheEntryInfo* made = nullptr);

}  // namespace velonix

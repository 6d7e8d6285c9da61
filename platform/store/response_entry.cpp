#include "platform/store/response_entry.h"

#include <utility>

#include "platform/net_address.h"
#include "platform/store/http_cache_rules.h"

namespace velonix {

CacheEntryInfo EntryInfoFor(const ResponseHead& response) {
  CacheEntryInfo info;
  info.url = std::string(response.key);
  info.status = response.status;
  info.reason = std::string(response.reason);
  for (auto field : WithoutHopByHop(response.headers)) {
    if (!EqualsNoCase(field.first, "X-Cache")) info.headers.push_back(std::move(field));
  }
  info.vary_request = VaryRequestValues(response.request_headers, response.headers);
  info.request_time = response.request_time;
  info.response_time = response.response_time;
  info.validated_time = response.response_time;
  return info;
}

std::unique_ptr<CacheEntryWriter> BeginEntry(CacheStore& store, const ResponseHead& response,
                                             CacheEntryInfo* made) {
  CacheEntryInfo info = EntryInfoFor(response);
  if (made) *made = info;
  return store.Begin(std::move(info));
}

}  // namespace velonix

#include "platform/proxy/freshness.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "platform/net_address.h"
#include "platform/store/http_cache_rules.h"

namespace velonix {
namespace {

// Pragma: no-cache counts only where Cache-Control is absent (RFC 9111 5.4).
bool PragmaNoCache(const HeaderList& headers) {
  if (HasHeader(headers, "Cache-Control")) return false;
  for (const auto& token : HeaderTokens(headers, "Pragma"))
    if (EqualsNoCase(token, "no-cache")) return true;
  return false;
}

// Weak comparison: W/"x" and "x" are the same entity tag.
std::string_view OpaqueTag(std::string_view tag) {
  if (tag.size() >= 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/') tag.remove_prefix(2);
  return tag;
}

}  // namespace

StoredUse DecideStoredUse(const CacheEntryInfo& entry, const HeaderList& request_headers, int sync_mode,
                          std::int64_t run_start, std::int64_t now) {
  const CacheControl response_cc = CacheControlOf(entry.headers);
  const CacheControl request_cc = CacheControlOf(request_headers);
  const std::int64_t age = CurrentAge(entry, now);
  const bool fresh = age < FreshnessLifetime(entry);

  if (response_cc.no_cache || PragmaNoCache(entry.headers)) return StoredUse::kValidate;
  // s-maxage carries proxy-revalidate for a shared cache (RFC 9111 5.2.2.10).
  if (!fresh && (response_cc.must_revalidate || response_cc.proxy_revalidate || response_cc.s_maxage))
    return StoredUse::kValidate;
  if (request_cc.no_cache || PragmaNoCache(request_headers)) return StoredUse::kValidate;
  if (request_cc.max_age && age > *request_cc.max_age) return StoredUse::kValidate;

  switch (sync_mode) {
    case kSyncEveryVisit:
      return StoredUse::kValidate;
    case kSyncOncePerSession:
      return entry.validated_time >= run_start ? StoredUse::kServe : StoredUse::kValidate;
    case kSyncNever:
      return StoredUse::kServe;
    default:
      return IsFresh(entry, request_headers, now) ? StoredUse::kServe : StoredUse::kValidate;
  }
}

bool MayServeStaleOnError(const CacheEntryInfo& entry, const HeaderList& request_headers, std::int64_t now) {
  const CacheControl response_cc = CacheControlOf(entry.headers);
  const CacheControl request_cc = CacheControlOf(request_headers);
  if (response_cc.no_cache || PragmaNoCache(entry.headers)) return false;
  if (request_cc.no_cache || PragmaNoCache(request_headers)) return false;
  // A fresh entry is no stale answer, whatever it says about staleness.
  if (CurrentAge(entry, now) < FreshnessLifetime(entry)) return true;
  return !response_cc.must_revalidate && !response_cc.proxy_revalidate && !response_cc.s_maxage;
}

bool HasValidator(const CacheEntryInfo& entry) {
  return HasHeader(entry.headers, "ETag") || HasHeader(entry.headers, "Last-Modified");
}

HeaderList ConditionalRequestHeaders(const CacheEntryInfo& entry) {
  HeaderList out;
  const std::string etag = HeaderValue(entry.headers, "ETag");
  if (!etag.empty()) out.emplace_back("If-None-Match", etag);
  const std::string modified = HeaderValue(entry.headers, "Last-Modified");
  if (!modified.empty()) out.emplace_back("If-Modified-Since", modified);
  return out;
}

HeaderList MergeNotModified(const HeaderList& stored, const HeaderList& not_modified) {
  static constexpr std::string_view kKeep[] = {"Content-Length", "Content-Encoding", "Content-Range",
                                               "Transfer-Encoding"};
  const HeaderList update = WithoutHopByHop(not_modified);
  auto replaced = [&](const std::string& name) {
    for (auto keep : kKeep)
      if (EqualsNoCase(name, keep)) return false;
    for (const auto& [n, v] : update)
      if (EqualsNoCase(n, name)) return true;
    return false;
  };
  HeaderList out;
  for (const auto& field : stored)
    if (!replaced(field.first)) out.push_back(field);
  for (const auto& field : update) {
    bool keep = false;
    for (auto k : kKeep) keep = keep || EqualsNoCase(field.first, k);
    if (!keep) out.push_back(field);
  }
  return out;
}

bool ClientHasCurrentCopy(const CacheEntryInfo& entry, const HeaderList& request_headers) {
  if (entry.status != 200) return false;
  if (HasHeader(request_headers, "If-None-Match")) {
    const std::string etag = HeaderValue(entry.headers, "ETag");
    for (const auto& tag : HeaderTokens(request_headers, "If-None-Match")) {
      if (tag == "*") return true;
      if (!etag.empty() && OpaqueTag(tag) == OpaqueTag(etag)) return true;
    }
    return false;
  }
  const std::string since_text = HeaderValue(request_headers, "If-Modified-Since");
  if (since_text.empty()) return false;
  const auto since = ParseHttpDate(since_text);
  const auto modified = ParseHttpDate(HeaderValue(entry.headers, "Last-Modified"));
  return since && modified && *modified <= *since;
}

}  // namespace velonix

// HTTP caching rules for a shared cache (RFC 9111): Cache-Control parsing,
// whether a response may be stored, which request headers Vary names, and how
// fresh a stored response is.
//
// Used by the internet client (its transfers fill the store) and by the
// built-in proxy (which stores and serves). Pure functions over header lists;
// header names compare case-insensitively. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store/cache_store.h"

namespace velonix {

// The directives of every Cache-Control field of a message, combined. Unknown
// directives are ignored; a malformed number leaves its directive unset.
struct CacheControl {
  bool no_store = false;
  bool no_cache = false;
  bool private_ = false;  // response only
  bool public_ = false;   // response only
  bool must_revalidate = false;
  bool proxy_revalidate = false;
  bool only_if_cached = false;  // request only
  bool max_stale_any = false;   // request "max-stale" without a value
  std::optional<std::int64_t> max_age;
  std::optional<std::int64_t> s_maxage;
  std::optional<std::int64_t> max_stale;
  std::optional<std::int64_t> min_fresh;
};

// A field value without its leading and trailing spaces and tabs.
std::string_view TrimOws(std::string_view s);

CacheControl ParseCacheControl(std::string_view value);
CacheControl CacheControlOf(const HeaderList& headers);

// Every value of the named field joined with ", "; "" when absent.
std::string HeaderValue(const HeaderList& headers, std::string_view name);
bool HasHeader(const HeaderList& headers, std::string_view name);
// The comma-separated elements of every value of the named field, trimmed.
std::vector<std::string> HeaderTokens(const HeaderList& headers, std::string_view name);

// GET, HEAD, OPTIONS and TRACE: the methods known to be safe. Any other one,
// an unknown one too, may change what its target holds (RFC 9111 4.4).
bool IsSafeMethod(std::string_view method);

// A status a cache may store without explicit freshness information.
bool IsCacheableByDefault(int status);

// Whether a shared cache may store this response to this request: GET only;
// not with no-store (request or response) or private; a request carrying
// Authorization only when the response says public, s-maxage or
// must-revalidate; never with "Vary: *"; never when it sets a cookie, nor
// when its Vary names Cookie and the request carries one; the status cacheable
// by default or given explicit freshness (max-age, s-maxage, Expires, public).
// Partial (206) and not-modified (304) responses are never stored as entries.
// The workers' transfers and the proxy both store by this one rule.
bool SharedCacheMayStore(std::string_view method, const HeaderList& request_headers, int status,
                         const HeaderList& response_headers);

// Whether the response sets a cookie (Set-Cookie or Set-Cookie2).
bool SetsCookie(const HeaderList& response_headers);
// Whether a stored entry may answer this request as far as cookies go: never
// an entry that sets a cookie (stored before that rule), and for a request
// carrying a Cookie only an entry whose Vary does not name Cookie (or "*").
bool StoredAnswerSuits(const CacheEntryInfo& entry, const HeaderList& request_headers);

// The header names Vary lists, lowercased, without duplicates ("*" kept).
std::vector<std::string> VaryNames(const HeaderList& response_headers);
// The request's values of the headers that Vary names (lowercased name, value;
// an absent header is kept with an empty value), to store with the entry.
HeaderList VaryRequestValues(const HeaderList& request_headers, const HeaderList& response_headers);
// Whether a new request selects a stored entry: every header that the entry's
// Vary names has the same value now as when it was stored. Accept-Encoding is
// matched by what the request accepts: an entry without Content-Encoding
// suits any request that accepts identity, an encoded one any request that
// takes its coding or that it can be decoded for (FormFor, content_coding.h).
bool VaryMatches(const CacheEntryInfo& entry, const HeaderList& request_headers);

// Hop-by-hop fields (Connection, Keep-Alive, Proxy-*, TE, Trailer,
// Transfer-Encoding, Upgrade, and those Connection names) are dropped.
HeaderList WithoutHopByHop(const HeaderList& headers);

// HTTP dates (IMF-fixdate, RFC 850 and asctime forms) as unix seconds. Each
// form only exactly as RFC 9110 5.6.7 writes it (names in any case): no comma
// missing, no space doubled, no field of another width; else nullopt, which
// for Expires means already expired (RFC 9111 5.3).
std::optional<std::int64_t> ParseHttpDate(std::string_view text);
std::string FormatHttpDate(std::int64_t unix_seconds);

// How long a stored response stays fresh for a shared cache, in seconds:
// s-maxage, else max-age, else Expires - Date, else a tenth of the time since
// Last-Modified for statuses cacheable by default, else 0.
std::int64_t FreshnessLifetime(const CacheEntryInfo& entry);
// The Age a message carries: the first member of the first Age field, as a
// list-valued Age or several Age lines are read (RFC 9111 5.1); nullopt when
// there is none or that member is not delta-seconds. Saturates at 2^31 - 1.
std::optional<std::int64_t> AgeOf(const HeaderList& headers);
// The entry's age now (RFC 9111 4.2.3), in seconds, never negative.
std::int64_t CurrentAge(const CacheEntryInfo& entry, std::int64_t now);
// Fresh for a shared cache at `now`, given the new request's own directives
// (max-age, min-fresh; max-stale allows staleness unless the entry forbids it).
bool IsFresh(const CacheEntryInfo& entry, const HeaderList& request_headers, std::int64_t now);
// Whether the entry must be revalidated before any use, fresh or not (no-cache).
bool RequiresValidation(const CacheEntryInfo& entry);

}  // namespace velonix

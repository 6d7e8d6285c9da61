// How the built-in proxy uses a stored response: whether it may be served as
// it is or must be checked with the origin first, the conditional request that
// checks it, and the merge of a 304 answer into the stored headers.
//
// The browser cache mode ("SyncMode") decides first; the RFC 9111 rules of
// platform/store/http_cache_rules.h decide where the mode says nothing.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>

#include "platform/store/cache_store.h"

namespace velonix {

// The browser cache mode values the proxy knows.
inline constexpr int kSyncNever = 0;           // never ask the origin
inline constexpr int kSyncOncePerSession = 2;  // ask once per run of the program
inline constexpr int kSyncEveryVisit = 3;      // ask on every request

enum class StoredUse {
  kServe,     // answer from the store without asking the origin
  kValidate,  // ask the origin first (a conditional request when the entry has a validator)
};

// What to do with a stored entry that matches the request (Vary already
// checked). `run_start` is when this run of the program started (unix seconds).
//
// Whatever the mode: a response marked no-cache, or a stale one marked
// must-revalidate / proxy-revalidate or given s-maxage, is checked; a request with no-cache (or
// Pragma: no-cache) or a max-age the entry's age exceeds is checked. Then mode
// 3 always checks, mode 2 serves entries stored or checked since run_start and
// checks older ones, mode 0 serves. Any other mode serves while the entry is
// fresh by RFC 9111.
StoredUse DecideStoredUse(const CacheEntryInfo& entry, const HeaderList& request_headers, int sync_mode,
                          std::int64_t run_start, std::int64_t now);

// Whether the stored entry may stand in when the origin cannot be reached or
// answers with a server error while it is being checked (RFC 9111 4.2.4): not
// when the entry says no-cache or the request says no-cache; once stale at
// `now`, not when the entry says must-revalidate, proxy-revalidate or
// s-maxage (RFC 9111 5.2.2.2, 5.2.2.8, 5.2.2.10).
bool MayServeStaleOnError(const CacheEntryInfo& entry, const HeaderList& request_headers, std::int64_t now);

// True when the entry carries an ETag or a Last-Modified to check it with.
bool HasValidator(const CacheEntryInfo& entry);

// If-None-Match from the stored ETag and If-Modified-Since from the stored
// Last-Modified (both when both are there).
HeaderList ConditionalRequestHeaders(const CacheEntryInfo& entry);

// The stored headers updated by a 304: each field the 304 carries replaces the
// stored ones of that name, except the framing fields (Content-Length,
// Content-Encoding, Content-Range, Transfer-Encoding), which describe the stored
// body, and hop-by-hop fields.
HeaderList MergeNotModified(const HeaderList& stored, const HeaderList& not_modified);

// True when the client's own conditional request (If-None-Match, else
// If-Modified-Since) is satisfied by the entry, so a 304 answers it.
bool ClientHasCurrentCopy(const CacheEntryInfo& entry, const HeaderList& request_headers);

}  // namespace velonix

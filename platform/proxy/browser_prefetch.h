// Handing what the store holds to the browser's own prefetch (Chromium's
// speculation rules). A page the browser navigates to gets a
// Speculation-Rules header naming a rules file that the proxy answers
// itself: prefetch the same-origin link under the pointer, tagged as ours.
// The browser then asks for that link with Sec-Purpose: prefetch and keeps
// the answer in its memory, so the click does not go through its network
// stack at all. A prefetch that only our rules asked for is answered
// from the store alone: it never reaches the origin, which did not ask for
// it and would see it with the user's cookies (a logout link, say).
//
// The header and the rules are out of the page's reach: they are not in the
// document, the rules file is answered only to the browser's own fetch of
// it (Sec-Fetch-Dest, which scripts cannot set), and the page's
// Content-Security-Policy does not apply to rules from a header.
//
// Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/store/cache_store.h"

namespace velonix {

// Where the rules are, on each page's own origin.
inline constexpr std::string_view kPrefetchRulesPath = "/.velonix/prefetch-rules.json";
inline constexpr std::string_view kPrefetchRulesType = "application/speculationrules+json";
// The tag the browser echoes in Sec-Speculation-Tags.
inline constexpr std::string_view kPrefetchRulesTag = "velonix";
// How long the rules are held back once the browser asks for them (at the
// page's commit). Taken up while the page is still being parsed, they cost
// its load about 4 ms, each link being matched against them as it comes;
// taken up after it, nothing. A pointer in the meantime still has the
// engine start its link and the store answer the click.
inline constexpr std::chrono::milliseconds kPrefetchRulesDelay{500};

// The Speculation-Rules value that names the rules: "\"/.velonix/...\"".
std::string PrefetchRulesHeaderValue();

// The rules file: prefetch the same-origin link under the pointer or with
// the keyboard's focus at once, tagged; with `on` false a rule set with
// nothing in it, for a page kept from before the user turned it off.
std::string PrefetchRules(bool on);

// Whether a request is the browser's fetch of the rules (the path, and
// Sec-Fetch-Dest: speculationrules).
bool IsPrefetchRulesRequest(std::string_view path_and_query, const HeaderList& request_headers);

// Whether a request is a prefetch that only our rules asked for: Sec-Purpose
// names prefetch and every tag in Sec-Speculation-Tags is ours. A prefetch
// of the page's own rules (untagged: null, or tags of its own) is not.
bool IsOurPrefetch(const HeaderList& request_headers);

// Whether the browser that sent this request says which rules a prefetch
// is for (Sec-Speculation-Tags): Chromium from 136 on, as its User-Agent
// says. An older one would send our prefetches untagged, taken for the
// page's own.
bool EchoesSpeculationTags(const HeaderList& request_headers);

// Whether an answer to this request gets the rules: a top-level navigation
// (Sec-Fetch-Mode: navigate, Sec-Fetch-Dest: document) of a browser that
// echoes the tags, answered 200 with an HTML page.
bool TakesPrefetchRules(const HeaderList& request_headers, int status, const HeaderList& response_headers);

}  // namespace velonix

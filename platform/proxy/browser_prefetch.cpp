#include "platform/proxy/browser_prefetch.h"

#include <string>
#include <vector>

#include "platform/net_address.h"
#include "platform/store/http_cache_rules.h"

namespace velonix {

namespace {

// The token of a structured-field item: what comes before its parameters.
std::string_view ItemToken(std::string_view item) { return TrimOws(item.substr(0, item.find(';'))); }

}  // namespace

std::string PrefetchRulesHeaderValue() { return "\"" + std::string(kPrefetchRulesPath) + "\""; }

std::string PrefetchRules(bool on) {
  if (!on) return R"({"prefetch":[]})";
  // Only the link under the pointer or with the focus is a candidate, and at
  // once, not after the rest of "moderate". Rules that make every link of the
  // page one cost the browser more to match (about twice as much as these).
  return R"({"prefetch":[{"source":"document","where":{"and":[{"href_matches":"/*"},)"
         R"({"selector_matches":"a:hover, a:focus"}]},"eagerness":"immediate","tag":")" +
         std::string(kPrefetchRulesTag) + R"("}]})";
}

bool IsPrefetchRulesRequest(std::string_view path_and_query, const HeaderList& request_headers) {
  return path_and_query == kPrefetchRulesPath &&
         EqualsNoCase(TrimOws(HeaderValue(request_headers, "Sec-Fetch-Dest")), "speculationrules");
}

bool IsOurPrefetch(const HeaderList& request_headers) {
  const std::vector<std::string> purpose = HeaderTokens(request_headers, "Sec-Purpose");
  if (purpose.empty() || !EqualsNoCase(ItemToken(purpose.front()), "prefetch")) return false;
  const std::vector<std::string> tags = HeaderTokens(request_headers, "Sec-Speculation-Tags");
  if (tags.empty()) return false;
  const std::string ours = "\"" + std::string(kPrefetchRulesTag) + "\"";
  for (const std::string& tag : tags) {
    if (ItemToken(tag) != ours) return false;
  }
  return true;
}

bool EchoesSpeculationTags(const HeaderList& request_headers) {
  const std::string agent = HeaderValue(request_headers, "User-Agent");
  const std::string::size_type at = agent.find("Chrome/");
  if (at == std::string::npos) return false;
  int major = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + 7; i < agent.size() && digits < 4; ++i, ++digits) {
    const char c = agent[i];
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
  }
  return digits > 0 && digits < 4 && major >= 136;
}

bool TakesPrefetchRules(const HeaderList& request_headers, int status, const HeaderList& response_headers) {
  // Every answer the proxy sends asks this: the navigation first, which
  // rules out the pages' parts before anything is read from the User-Agent.
  if (status != 200 || !EqualsNoCase(TrimOws(HeaderValue(request_headers, "Sec-Fetch-Dest")), "document") ||
      !EqualsNoCase(TrimOws(HeaderValue(request_headers, "Sec-Fetch-Mode")), "navigate"))
    return false;
  const std::string type = HeaderValue(response_headers, "Content-Type");
  return EqualsNoCase(ItemToken(type), "text/html") && EchoesSpeculationTags(request_headers);
}

}  // namespace velonix

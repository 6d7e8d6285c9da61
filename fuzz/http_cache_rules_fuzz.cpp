// Cache-Control, Vary, hop-by-hop, Age and date parsing on any header bytes.
// Input: response header lines ("Name: value", one a line) NUL request
// header lines.
#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/store/http_cache_rules.h"

using velonix::HeaderList;
using velonix::fuzz::Input;

namespace {

HeaderList Lines(const std::string& text) {
  HeaderList headers;
  std::size_t at = 0;
  while (at <= text.size() && headers.size() < 64) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t value = line.find_first_not_of(' ', colon + 1);
      headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    at = end + 1;
  }
  return headers;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void CheckSeconds(const std::optional<std::int64_t>& v) {
  if (v) FUZZ_CHECK(*v >= 0 && *v <= std::numeric_limits<std::int32_t>::max());
}

void CheckCacheControl(const velonix::CacheControl& cc) {
  CheckSeconds(cc.max_age);
  CheckSeconds(cc.s_maxage);
  CheckSeconds(cc.max_stale);
  CheckSeconds(cc.min_fresh);
}

bool Digits(const std::string& s, std::size_t at, std::size_t n) {
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" with digits where the numbers go.
bool FixdateShaped(const std::string& s) {
  return s.size() == 29 && s.compare(3, 2, ", ") == 0 && Digits(s, 5, 2) && s[7] == ' ' && s[11] == ' ' &&
         Digits(s, 12, 4) && s[16] == ' ' && Digits(s, 17, 2) && s[19] == ':' && Digits(s, 20, 2) &&
         s[22] == ':' && Digits(s, 23, 2) && s.compare(25, 4, " GMT") == 0;
}

void CheckDate(const std::string& text) {
  const auto date = velonix::ParseHttpDate(text);
  if (!date) return;
  // No field was rolled over into the next (31 February, hour 24) nor taken
  // with a sign: a fixdate formats back to itself but for the weekday.
  if (FixdateShaped(text) && text.compare(23, 2, "60") != 0) {
    std::string formatted = velonix::FormatHttpDate(*date);
    FUZZ_CHECK(Lower(formatted.substr(5)) == Lower(text.substr(5)));
  }
  // A clock ("08:49:37") is digits only: no sign slipped through.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of(" ,", start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    if (word.size() == 8 && word[2] == ':' && word[5] == ':') {
      FUZZ_CHECK(word.find_first_not_of("0123456789:") == std::string::npos);
    }
    start = end + 1;
  }
  // 1970 to 9999, and what it formats to reads back as the same time.
  FUZZ_CHECK(*date >= 0 && *date <= velonix::kLatestEntryTime);
  const std::string formatted = velonix::FormatHttpDate(*date);
  FUZZ_CHECK(velonix::ParseHttpDate(formatted) == date);
  FUZZ_CHECK(velonix::FormatHttpDate(*velonix::ParseHttpDate(formatted)) == formatted);
}

// The first member of the first Age field is the Age; nothing after it counts.
void CheckAge(const HeaderList& headers, const std::string& junk) {
  const auto age = velonix::AgeOf(headers);
  if (age) FUZZ_CHECK(*age >= 0 && *age <= std::numeric_limits<std::int32_t>::max());
  velonix::CacheEntryInfo entry;
  entry.status = 200;
  entry.headers = headers;
  FUZZ_CHECK(velonix::CurrentAge(entry, 0) == age.value_or(0));
  HeaderList later = headers;
  later.emplace_back("Age", junk);
  if (age) FUZZ_CHECK(velonix::AgeOf(later) == age);
  HeaderList first = headers;
  first.insert(first.begin(), {"Age", "7200, " + junk});
  FUZZ_CHECK(velonix::AgeOf(first) == 7200);
  first.front().second = "7200" + junk;
  const auto glued = velonix::AgeOf(first);
  if (glued) FUZZ_CHECK(*glued >= 7200);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::string response_text = in.Part();
  const std::string request_text = in.Rest();
  const HeaderList response = Lines(response_text);
  const HeaderList request = Lines(request_text);

  CheckCacheControl(velonix::ParseCacheControl(response_text));
  CheckCacheControl(velonix::CacheControlOf(response));
  CheckCacheControl(velonix::CacheControlOf(request));
  CheckDate(response_text);
  CheckDate(request_text);
  for (const auto& [name, value] : response) CheckDate(value);
  CheckAge(response, request_text.substr(0, request_text.find('\n')));

  const std::vector<std::string> vary = velonix::VaryNames(response);
  for (std::size_t i = 0; i < vary.size(); ++i) {
    FUZZ_CHECK(vary[i] == Lower(vary[i]) && !vary[i].empty());
    FUZZ_CHECK(std::find(vary.begin() + static_cast<std::ptrdiff_t>(i) + 1, vary.end(), vary[i]) ==
               vary.end());
  }
  const HeaderList values = velonix::VaryRequestValues(request, response);
  for (const auto& [name, value] : values) {
    FUZZ_CHECK(name != "*");
    FUZZ_CHECK(value == velonix::HeaderValue(request, name));
  }
  velonix::CacheEntryInfo entry;
  entry.status = 200;
  entry.headers = response;
  entry.vary_request = values;
  // The request the entry was stored for selects it, unless Vary is "*".
  const bool star = std::find(vary.begin(), vary.end(), "*") != vary.end();
  FUZZ_CHECK(velonix::VaryMatches(entry, request) == !star);

  for (const auto& token : velonix::HeaderTokens(response, "Connection")) {
    FUZZ_CHECK(!token.empty() && token.front() != ' ' && token.back() != ' ');
  }
  const HeaderList kept = velonix::WithoutHopByHop(response);
  FUZZ_CHECK(kept.size() <= response.size());
  for (const auto& [name, value] : kept) {
    const std::string n = Lower(name);
    FUZZ_CHECK(n != "connection" && n != "transfer-encoding" && n != "keep-alive" && n != "upgrade");
  }

  for (int status : {200, 203, 206, 304, 404, 500, 999}) {
    const bool may = velonix::SharedCacheMayStore("GET", request, status, response);
    if (may) {
      FUZZ_CHECK(status != 206 && status != 304 && !star);
      FUZZ_CHECK(!velonix::CacheControlOf(response).no_store && !velonix::CacheControlOf(request).no_store);
    }
    FUZZ_CHECK(!velonix::SharedCacheMayStore("POST", request, status, response));
  }
  return 0;
}

/*
 * Decides, for a shared HTTP cache, whether a response may be stored, whether a stored entry suits
 * a later request, and whether that entry is still fresh. The functions share no state: each works
 * from the header lists and times it is given, and the caller supplies the current time. Header
 * text passes through the list splitter into tokens or a CacheControl, and the decisions are taken
 * on those. Before storing, SharedCacheMayStore gives the verdict and VaryRequestValues records
 * what VaryMatches later compares. For a stored entry, IsFresh weighs FreshnessLifetime against
 * CurrentAge. Malformed values mostly count as absent, while arithmetic on times saturates.
 */
#include "platform/store/http_cache_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <limits>

#include "platform/http/content_coding.h"
#include "platform/net_address.h"

namespace velonix {

// The result is a view into the caller's text, so that text must outlive it. Only spaces and tabs
// go; blank input comes back empty.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

// Splits at commas that are not inside a quoted string.
std::vector<std::string_view> SplitList(std::string_view value) {
  // The parts are views into value and must not outlive it. For example, a="x,y", b gives two
  // parts, since the first comma is quoted.
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the end of the text closes the final
  // part just as a comma does, even when a quote is still open.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size()) {
      char c = value[i];
      if (c == '"') quoted = !quoted;
      // An escaped character inside quotes is skipped whole; otherwise the quote in \" would end
      // the quoted string early and expose later commas.
      if (c == '\\' && quoted && i + 1 < value.size()) {
        ++i;
        continue;
      }
      if (c != ',' || quoted) continue;
    }
    std::string_view part = TrimOws(value.substr(start, i - start));
    // Empty members are dropped, so "a,,b" gives two parts and a blank value gives none.
    if (!part.empty()) parts.push_back(part);
    start = i + 1;
  }
  return parts;
}

// Delta-seconds: digits only; values too large saturate (RFC 9111 1.2.2).
std::optional<std::int64_t> ParseSeconds(std::string_view text) {
  text = TrimOws(text);
  // The quoted form is accepted as well, so max-age="60" reads as 60.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The test comes before the multiplication. With value 214748364, a next digit 7 still fits
    // (2147483647), while an 8 returns the maximum instead.
    if (value > (std::numeric_limits<std::int32_t>::max() - (c - '0')) / 10)
      return std::numeric_limits<std::int32_t>::max();
    value = value * 10 + (c - '0');
  }
  return value;
}

// Merges one directive into cc, so several can be applied in turn. Unknown names are ignored and
// flags are only ever set, not cleared. An argument to no-cache or private is not looked at: a
// form limited to certain fields counts as the whole directive, which is the stricter reading.
void Apply(CacheControl& cc, std::string_view directive) {
  std::string_view name = directive;
  std::string_view argument;
  bool has_argument = false;
  if (auto eq = directive.find('='); eq != std::string_view::npos) {
    name = TrimOws(directive.substr(0, eq));
    argument = TrimOws(directive.substr(eq + 1));
    has_argument = true;
  }
  const std::string n = AsciiLower(name);
  if (n == "no-store") {
    cc.no_store = true;
  } else if (n == "no-cache") {
    cc.no_cache = true;
  } else if (n == "private") {
    cc.private_ = true;
  } else if (n == "public") {
    cc.public_ = true;
  } else if (n == "must-revalidate") {
    cc.must_revalidate = true;
  } else if (n == "proxy-revalidate") {
    cc.proxy_revalidate = true;
  } else if (n == "only-if-cached") {
    cc.only_if_cached = true;
  } else if (n == "max-age") {
    // Of repeated values the smallest wins: "max-age=60, max-age=10" gives 10. An argument that
    // does not parse leaves the field as it was.
    if (auto v = ParseSeconds(argument)) cc.max_age = cc.max_age ? std::min(*cc.max_age, *v) : *v;
  } else if (n == "s-maxage") {
    if (auto v = ParseSeconds(argument)) cc.s_maxage = cc.s_maxage ? std::min(*cc.s_maxage, *v) : *v;
  } else if (n == "max-stale") {
    // Without an argument the client takes any staleness. An argument that is present but does not
    // parse must not be read that way, so it sets neither field.
    if (!has_argument) {
      cc.max_stale_any = true;
    } else if (auto v = ParseSeconds(argument)) {
      cc.max_stale = *v;
    }
  } else if (n == "min-fresh") {
    if (auto v = ParseSeconds(argument)) cc.min_fresh = *v;
  }
}

// Counts from 0 as std::tm does. The -1 for an unknown name can be passed straight on, because
// ToUnix refuses it.
int MonthIndex(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string lower = AsciiLower(m);
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (lower == kMonths[i]) return static_cast<int>(i);
  }
  return -1;
}

// Digits only: from_chars alone would take a sign, so "-1:00:00" would pass.
bool ParseInt(std::string_view s, int& out) {
  // Nine digits at most keep the sum within an int (999999999 fits). On failure out may already
  // have been changed, so callers use it only after true.
  if (s.empty() || s.size() > 9) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// The length is checked first, which makes the fixed offsets valid. Second 60 is let through for
// leap seconds.
bool ParseClock(std::string_view s, int& h, int& m, int& sec) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  return ParseInt(s.substr(0, 2), h) && ParseInt(s.substr(3, 2), m) && ParseInt(s.substr(6, 2), sec) &&
         h < 24 && m < 60 && sec <= 60;
}

// Day names as HTTP dates spell them; compared without case, like the months.
bool IsDayName(std::string_view s, bool long_form) {
  static constexpr std::array<std::string_view, 7> kShort = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  static constexpr std::array<std::string_view, 7> kLong = {"monday", "tuesday",  "wednesday", "thursday",
                                                            "friday", "saturday", "sunday"};
  // Only the name is checked, not whether it fits the date: "Mon, 06 Nov 1994" would parse
  // although that day was a Sunday.
  const std::string lower = AsciiLower(s);
  const auto& names = long_form ? kLong : kShort;
  return std::find(names.begin(), names.end(), lower) != names.end();
}

// The month counts from 0, so 1 is February, and it must already be in range because it indexes
// the table. By the leap rule 2000 has a 29 February and 2100 does not.
int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 1 && leap ? 29 : kDays[static_cast<std::size_t>(month)];
}

// timegm would roll 31 February over into March; such a date is refused.
std::optional<std::int64_t> ToUnix(int year, int month, int day, int h, int m, int s) {
  // The month has to be checked before DaysInMonth uses it as an index. Refusing years before 1970
  // also keeps results from being negative, which leaves -1 free as HeaderDate's "no date".
  if (month < 0 || month > 11 || year < 1970 || year > 9999) return std::nullopt;
  if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  // The fields are taken as UTC by timegm, so the machine's time zone plays no part.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // A leap second on the last day of 9999 would roll into the year 10000,
  // past what a date may say (and what an entry may hold).
  const std::int64_t t = timegm(&tm);
  if (t > 253402300799) return std::nullopt;
  return t;
}

// Saturating, so entry times from a damaged or hostile entry cannot overflow.
std::int64_t Add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t Sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Subtracting a negative b can only overflow upwards, hence the test is the reverse of the one
  // in Add.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Gives -1 both for a missing header and for one that does not parse; a caller that must tell them
// apart also asks HasHeader. A repeated header is joined into one text, which no date form
// matches, so it gives -1 too.
std::int64_t HeaderDate(const HeaderList& headers, std::string_view name) {
  std::string value = HeaderValue(headers, name);
  if (value.empty()) return -1;
  auto date = ParseHttpDate(value);
  return date ? *date : -1;
}

}  // namespace

CacheControl ParseCacheControl(std::string_view value) {
  CacheControl cc;
  for (std::string_view directive : SplitList(value)) Apply(cc, directive);
  return cc;
}

// All Cache-Control lines feed the same result, so directives spread over several lines act as one
// list.
CacheControl CacheControlOf(const HeaderList& headers) {
  CacheControl cc;
  for (const auto& [name, value] : headers) {
    if (!EqualsNoCase(name, "Cache-Control")) continue;
    for (std::string_view directive : SplitList(value)) Apply(cc, directive);
  }
  return cc;
}

// Repeated lines are joined in their order: "a" and "b" give "a, b". An empty result can mean an
// absent header or an empty one; HasHeader tells which.
std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  std::string joined;
  for (const auto& [key, value] : headers) {
    if (!EqualsNoCase(key, name)) continue;
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return joined;
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

// The tokens are copies, so they may outlive the headers. Their case is kept, and callers that
// compare names lower it themselves.
std::vector<std::string> HeaderTokens(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> tokens;
  for (const auto& [key, value] : headers) {
    if (!EqualsNoCase(key, name)) continue;
    for (std::string_view part : SplitList(value)) tokens.emplace_back(part);
  }
  return tokens;
}

bool IsCacheableByDefault(int status) {
  switch (status) {
    case 200:
    case 203:
    case 204:
    case 300:
    case 301:
    case 308:
    case 404:
    case 405:
    case 410:
    case 414:
    case 501:
      return true;
    default:
      return false;
  }
}

bool IsSafeMethod(std::string_view method) {
  // Method names are case-sensitive (RFC 9110 9.1): "get" is not GET.
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// The refusals come first and any one of them is final; only then is a reason to store looked for.
// A 200 marked private is therefore refused although its status is cacheable.
bool SharedCacheMayStore(std::string_view method, const HeaderList& request_headers, int status,
                         const HeaderList& response_headers) {
  if (method != "GET") return false;
  // A 206 holds only part of a body and a 304 none, so neither can stand as a complete entry.
  if (status < 200 || status == 206 || status == 304 || status > 999) return false;
  const CacheControl request_cc = CacheControlOf(request_headers);
  const CacheControl cc = CacheControlOf(response_headers);
  if (request_cc.no_store || cc.no_store || cc.private_) return false;
  // The answer to an authorized request is kept only if the response itself opens it to shared
  // caches. The presence of s-maxage counts, not its size, so s-maxage=0 is enough.
  if (HasHeader(request_headers, "Authorization") && !cc.public_ && !cc.s_maxage && !cc.must_revalidate)
    return false;
  // A cookie belongs to the one client it was issued to: replayed from the
  // store it would hand that session to whoever asks next.
  if (SetsCookie(response_headers)) return false;
  const bool request_cookie = HasHeader(request_headers, "Cookie");
  for (const std::string& name : VaryNames(response_headers)) {
    // VaryMatches refuses "*" for any request, so such an entry could not be matched later.
    if (name == "*") return false;
    // The entry would keep the request's cookie as its Vary value.
    if (name == "cookie" && request_cookie) return false;
  }
  // Other statuses need explicit permission: a 302 with max-age=60 is stored and a bare 302 is
  // not.
  if (IsCacheableByDefault(status)) return true;
  // An Expires that does not parse still counts: it means "already expired",
  // which is explicit freshness information.
  return cc.max_age || cc.s_maxage || cc.public_ || HasHeader(response_headers, "Expires");
}

bool SetsCookie(const HeaderList& response_headers) {
  return HasHeader(response_headers, "Set-Cookie") || HasHeader(response_headers, "Set-Cookie2");
}

bool StoredAnswerSuits(const CacheEntryInfo& entry, const HeaderList& request_headers) {
  // Checked again on the way out, because UpdateHeaders can replace an entry's headers after
  // SharedCacheMayStore has judged them.
  if (SetsCookie(entry.headers)) return false;
  // A request without a cookie passes here even if the entry varies by it; comparing the values is
  // left to VaryMatches.
  if (!HasHeader(request_headers, "Cookie")) return true;
  for (const std::string& name : VaryNames(entry.headers)) {
    if (name == "cookie" || name == "*") return false;
  }
  return true;
}

// Names come out in lower case and once each, in order of first appearance: "Accept, accept" gives
// one. Callers compare them with lower-case literals and rely on this.
std::vector<std::string> VaryNames(const HeaderList& response_headers) {
  std::vector<std::string> names;
  for (const std::string& token : HeaderTokens(response_headers, "Vary")) {
    std::string name = AsciiLower(token);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

HeaderList VaryRequestValues(const HeaderList& request_headers, const HeaderList& response_headers) {
  HeaderList values;
  for (const std::string& name : VaryNames(response_headers)) {
    if (name == "*") continue;
    // A header the request lacks is recorded with an empty value, which later matches a request
    // that lacks it too.
    values.emplace_back(name, HeaderValue(request_headers, name));
  }
  return values;
}

namespace {

// Whether a request with these Accept-Encoding values takes an unencoded body:
// unless it refuses identity outright ("identity;q=0", or "*;q=0" without
// naming identity), it does (RFC 9110 12.5.3).
bool AcceptsIdentity(const HeaderList& request_headers) {
  // Unset means the header did not name it, which differs from named and refused; the final
  // decision needs that distinction.
  std::optional<bool> identity;
  std::optional<bool> any;
  for (const std::string& token : HeaderTokens(request_headers, "Accept-Encoding")) {
    std::string_view item = token;
    std::string coding = AsciiLower(TrimOws(item.substr(0, item.find(';'))));
    bool refused = false;
    if (auto semi = item.find(';'); semi != std::string_view::npos) {
      std::string params = AsciiLower(item.substr(semi + 1));
      // Spaces are removed so that "; q=0" and ";q=0" read alike.
      params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
      if (params.rfind("q=", 0) == 0) {
        std::string q = params.substr(2);
        // A weight made up only of zeros and dots is a refusal: "0" and "0.000" refuse, "0.5" does
        // not. An empty weight does not refuse.
        refused = !q.empty() && q.find_first_not_of("0.") == std::string::npos;
      }
    }
    if (coding == "identity") identity = !refused;
    if (coding == "*") any = !refused;
  }
  // An explicit identity outranks "*", whatever their order: "identity;q=0.5, *;q=0" accepts,
  // "gzip, *;q=0" refuses, and plain "gzip" accepts.
  if (identity) return *identity;
  return !any || *any;
}

// A missing Content-Encoding counts as unencoded, as does one naming only identity; a single other
// coding makes the body encoded.
bool IsUnencoded(const HeaderList& response_headers) {
  for (const std::string& coding : HeaderTokens(response_headers, "Content-Encoding")) {
    if (AsciiLower(coding) != "identity") return false;
  }
  return true;
}

}  // namespace

// Every name in Vary must match, so the first mismatch settles it. Accept-Encoding is judged by
// what the client can take; when neither test for it succeeds, it falls back to comparing text
// like any other name.
bool VaryMatches(const CacheEntryInfo& entry, const HeaderList& request_headers) {
  for (const std::string& name : VaryNames(entry.headers)) {
    if (name == "*") return false;
    // An unencoded body suits every request that accepts identity, whatever
    // else it names; without this a prefetched "Vary: Accept-Encoding" page
    // would never match the browser, which always sends the header.
    if (name == "accept-encoding" && IsUnencoded(entry.headers) && AcceptsIdentity(request_headers)) continue;
    // An encoded body suits a request that takes its coding, and one that
    // does not when it can be decoded for it: what the client accepts
    // decides, not the text of its header, which a worker's never shares.
    if (name == "accept-encoding" && !IsUnencoded(entry.headers) &&
        FormFor(entry.headers, request_headers) != StoredForm::kNone)
      continue;
    // Stays empty when the entry recorded nothing under this name, so only a request without a
    // value then matches.
    std::string stored;
    for (const auto& [key, value] : entry.vary_request) {
      if (EqualsNoCase(key, name)) stored = value;
    }
    // The text is compared exactly: "en,fr" does not match "en, fr". Such differences lead to a
    // mismatch rather than to the wrong variant.
    if (HeaderValue(request_headers, name) != stored) return false;
  }
  return true;
}

HeaderList WithoutHopByHop(const HeaderList& headers) {
  static constexpr std::array<std::string_view, 9> kHopByHop = {"connection",
                                                                "keep-alive",
                                                                "proxy-connection",
                                                                "proxy-authenticate",
                                                                "proxy-authorization",
                                                                "te",
                                                                "trailer",
                                                                "transfer-encoding",
                                                                "upgrade"};
  // Headers named by Connection belong to that one hop as well: "Connection: close, X-Foo" also
  // drops X-Foo. The names are gathered first because such a header may stand before the
  // Connection line.
  std::vector<std::string> named;
  for (const std::string& token : HeaderTokens(headers, "Connection")) named.push_back(AsciiLower(token));
  HeaderList kept;
  for (const auto& header : headers) {
    std::string name = AsciiLower(header.first);
    if (std::find(kHopByHop.begin(), kHopByHop.end(), name) != kHopByHop.end()) continue;
    if (std::find(named.begin(), named.end(), name) != named.end()) continue;
    kept.push_back(header);
  }
  return kept;
}

// Each form is read exactly as RFC 9110 5.6.7 writes it, one space where it
// has one: a cache must take anything else for a time in the past (RFC 9111
// 5.3), never guess at what a malformed date meant.
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  const std::string_view t = TrimOws(text);
  int day = 0;
  int year = 0;
  int h = 0;
  int m = 0;
  int s = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (t.size() == 29 && IsDayName(t.substr(0, 3), false) && t.substr(3, 2) == ", " && t[7] == ' ' &&
      t[11] == ' ' && t[16] == ' ' && EqualsNoCase(t.substr(25), " GMT") && ParseInt(t.substr(5, 2), day) &&
      ParseInt(t.substr(12, 4), year) && ParseClock(t.substr(17, 8), h, m, s)) {
    return ToUnix(year, MonthIndex(t.substr(8, 3)), day, h, m, s);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (const auto comma = t.find(',');
      comma != std::string_view::npos && IsDayName(t.substr(0, comma), true)) {
    // The slice starts at the comma, so the offsets below hold whatever the length of the day
    // name.
    const std::string_view r = t.substr(comma);
    if (r.size() == 24 && r.substr(0, 2) == ", " && r[4] == '-' && r[8] == '-' && r[11] == ' ' &&
        EqualsNoCase(r.substr(20), " GMT") && ParseInt(r.substr(2, 2), day) &&
        ParseInt(r.substr(9, 2), year) && ParseClock(r.substr(12, 8), h, m, s)) {
      // Two-digit years map to 1970 through 2069: 94 becomes 1994, 70 becomes 1970 and 69 becomes
      // 2069.
      year += year < 70 ? 2000 : 1900;
      return ToUnix(year, MonthIndex(r.substr(5, 3)), day, h, m, s);
    }
    // A full day name followed by a comma fits no other form, so there is nothing left to try.
    return std::nullopt;
  }
  // asctime: "Sun Nov  6 08:49:37 1994", a one-digit day after a second space
  if (t.size() == 24 && IsDayName(t.substr(0, 3), false) && t[3] == ' ' && t[7] == ' ' && t[10] == ' ' &&
      t[19] == ' ' && ParseInt(t[8] == ' ' ? t.substr(9, 1) : t.substr(8, 2), day) &&
      ParseClock(t.substr(11, 8), h, m, s) && ParseInt(t.substr(20, 4), year)) {
    // This form names no zone; it is taken as UTC like the others.
    return ToUnix(year, MonthIndex(t.substr(4, 3)), day, h, m, s);
  }
  return std::nullopt;
}

// Writes the IMF-fixdate form, which ParseHttpDate reads back; 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT". The day and month names follow the process's time locale, so the English names depend on
// the "C" locale.
std::string FormatHttpDate(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

// The first source present decides: s-maxage, which is meant for shared caches, then max-age, then
// Expires less Date, then an estimate from Last-Modified. The result is in seconds and not
// negative.
std::int64_t FreshnessLifetime(const CacheEntryInfo& entry) {
  const CacheControl cc = CacheControlOf(entry.headers);
  if (cc.s_maxage) return *cc.s_maxage;
  if (cc.max_age) return *cc.max_age;
  std::int64_t date = HeaderDate(entry.headers, "Date");
  if (date < 0) date = entry.response_time;
  if (HasHeader(entry.headers, "Expires")) {
    std::int64_t expires = HeaderDate(entry.headers, "Expires");
    // An Expires that does not parse, such as "0", means already expired and must not fall through
    // to the estimate below.
    return expires < 0 ? 0 : std::max<std::int64_t>(0, Sub(expires, date));
  }
  if (IsCacheableByDefault(entry.status) || cc.public_) {
    std::int64_t modified = HeaderDate(entry.headers, "Last-Modified");
    // The estimate is a tenth of the time since the last change, at most a day. Changed 5 days
    // before Date gives 12 hours; 20 days would give 48 hours and is cut to 24.
    if (modified >= 0 && modified < date) return std::min<std::int64_t>(Sub(date, modified) / 10, 24 * 3600);
  }
  return 0;
}

std::optional<std::int64_t> AgeOf(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!EqualsNoCase(name, "Age")) continue;
    const std::vector<std::string_view> members = SplitList(value);
    // A blank Age line is passed over; the first line with a member decides, and "10, 20" gives
    // 10.
    if (members.empty()) continue;
    // Only digits: a quoted or signed first member is no Age at all.
    const std::string_view first = members.front();
    // Checked here because ParseSeconds would strip quotes and accept the number.
    if (first.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return ParseSeconds(first);
  }
  return std::nullopt;
}

// With Date 1000, request 1002, response 1005 and Age 10, the apparent age is 5 and the corrected
// one 10 + 3 = 13. At now = 1065 another 60 seconds have passed, so the age is 73.
std::int64_t CurrentAge(const CacheEntryInfo& entry, std::int64_t now) {
  std::int64_t date = HeaderDate(entry.headers, "Date");
  const std::int64_t age_value = AgeOf(entry.headers).value_or(0);
  std::int64_t apparent = date < 0 ? 0 : std::max<std::int64_t>(0, Sub(entry.response_time, date));
  std::int64_t response_delay = std::max<std::int64_t>(0, Sub(entry.response_time, entry.request_time));
  std::int64_t corrected_initial = std::max(apparent, Add(age_value, response_delay));
  // A revalidation refreshes the entry: its age counts from then.
  std::int64_t since = std::max(entry.response_time, entry.validated_time);
  // After a later revalidation the original Date and delay no longer count, only the Age header:
  // validated at 2000 with no Age, the entry is 30 seconds old at 2030.
  if (entry.validated_time > entry.response_time) corrected_initial = age_value;
  // The floor of 0 covers a clock that was set back, where now lies before the response.
  return std::max<std::int64_t>(0, Add(corrected_initial, Sub(now, since)));
}

bool IsFresh(const CacheEntryInfo& entry, const HeaderList& request_headers, std::int64_t now) {
  const CacheControl request_cc = CacheControlOf(request_headers);
  const CacheControl cc = CacheControlOf(entry.headers);
  if (cc.no_cache || request_cc.no_cache) return false;
  std::int64_t lifetime = FreshnessLifetime(entry);
  std::int64_t age = CurrentAge(entry, now);
  // The request can only shorten the lifetime; a larger max-age does not extend what the entry
  // allows.
  if (request_cc.max_age) lifetime = std::min(lifetime, *request_cc.max_age);
  // Asking for freshness to last is treated as extra age: lifetime 100, age 50 and min-fresh=60
  // compare as 110 against 100, which is stale.
  if (request_cc.min_fresh) age = Add(age, *request_cc.min_fresh);
  // An age equal to the lifetime is already stale, so a lifetime of 0 is not fresh even at age 0.
  if (age < lifetime) return true;
  // Stale: a request may accept it unless the entry forbids serving stale.
  if (cc.must_revalidate || cc.proxy_revalidate || cc.s_maxage) return false;
  // Reached only if the entry permits stale use; s-maxage forbids it above because for a shared
  // cache it implies proxy-revalidate.
  if (request_cc.max_stale_any) return true;
  // Staleness is measured with the request's own limits applied: lifetime 60 and age 85 are 25
  // seconds over, which max-stale=30 accepts and max-stale=20 does not.
  return request_cc.max_stale && Sub(age, lifetime) <= *request_cc.max_stale;
}

// Looks only at the entry's no-cache, which does not prevent storing but demands a check with the
// origin before each use. Staleness is not considered here; that is for IsFresh.
bool RequiresValidation(const CacheEntryInfo& entry) {
  const CacheControl cc = CacheControlOf(entry.headers);
  return cc.no_cache;
}

}  // namespace velonix

/*
 * Feeds literal headers, dates and times to the rule functions and compares what they return, so
 * no socket or running clock takes part. Parsing of directives and dates comes first, because the
 * storing, matching and freshness checks rest on it. A CacheEntryInfo is filled by hand with what
 * the rule under test reads: headers, the request values kept for Vary, and times in Unix seconds.
 * Most checks are tables whose rows carry a label or their input text, which is printed when the
 * row fails.
 */
#include "platform/store/http_cache_rules.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/proxy/freshness.h"

namespace velonix {
namespace {

TEST(HttpCacheRules, ParsesCacheControlDirectives) {
  // Directive names match in either case, s-maxage="120" reads as 120 without its quotes, and the
  // comma inside the quoted no-cache argument belongs to that argument. The unknown x-ext must not
  // disturb the others.
  CacheControl cc =
      ParseCacheControl(R"(Public, max-age=60, s-maxage="120", no-cache="Set-Cookie, X", x-ext=1)");
  EXPECT_TRUE(cc.public_);
  EXPECT_TRUE(cc.no_cache);
  EXPECT_EQ(cc.max_age, 60);
  EXPECT_EQ(cc.s_maxage, 120);
  EXPECT_FALSE(cc.no_store);
  EXPECT_FALSE(cc.private_);

  // Two fields whose names differ in case are read as one list. A max-age that is no number leaves
  // the value unset, which differs from 0, and max-stale without a number means that any staleness
  // will do.
  cc = CacheControlOf({{"cache-control", "max-age=abc"}, {"Cache-Control", "no-store, max-stale"}});
  EXPECT_FALSE(cc.max_age.has_value());
  EXPECT_TRUE(cc.no_store);
  EXPECT_TRUE(cc.max_stale_any);
  // A value too large for the range saturates at 2^31 - 1 instead of wrapping round or being
  // dropped; a dropped one would lose the freshness the server gave.
  EXPECT_EQ(ParseCacheControl("max-age=99999999999999999999").max_age, 2147483647);
}

// One request and answer with the verdict expected for them. Neighbouring rows often differ in a
// single header, so a failing name points at the rule that broke.
struct StoreCase {
  const char* name;
  const char* method;
  HeaderList request;
  int status;
  HeaderList response;
  bool may_store;
};

TEST(HttpCacheRules, SharedCacheMayStore) {
  // Shared by the five authorization rows. Such an answer may be stored only when it carries
  // public, s-maxage or must-revalidate; max-age=10 alone is not enough, though it would do for a
  // 302 without credentials.
  const HeaderList auth = {{"Authorization", "Basic eDp5"}};
  // Statuses such as 200, 301, 404 and 501 are stored with no freshness given, while 302, 307, 500
  // and 503 need an explicit permission such as max-age, Expires, s-maxage or public. 206 and 304
  // are refused even with max-age=60, since neither is a complete answer of its own. Set-Cookie
  // outweighs public.
  const std::vector<StoreCase> cases = {
      {"plain 200", "GET", {}, 200, {}, true},
      {"HEAD", "HEAD", {}, 200, {}, false},
      {"POST", "POST", {}, 200, {{"Cache-Control", "max-age=60"}}, false},
      {"no-store response", "GET", {}, 200, {{"Cache-Control", "no-store"}}, false},
      {"no-store request", "GET", {{"Cache-Control", "no-store"}}, 200, {}, false},
      {"private", "GET", {}, 200, {{"Cache-Control", "private, max-age=60"}}, false},
      {"private with field names", "GET", {}, 200, {{"Cache-Control", "private=\"Set-Cookie\""}}, false},
      {"no-cache may be stored", "GET", {}, 200, {{"Cache-Control", "no-cache"}}, true},
      {"authorization", "GET", auth, 200, {}, false},
      {"authorization with public", "GET", auth, 200, {{"Cache-Control", "public"}}, true},
      {"authorization with s-maxage", "GET", auth, 200, {{"Cache-Control", "s-maxage=10"}}, true},
      {"authorization with must-revalidate", "GET", auth, 200, {{"Cache-Control", "must-revalidate"}}, true},
      {"authorization with max-age only", "GET", auth, 200, {{"Cache-Control", "max-age=10"}}, false},
      {"vary star", "GET", {}, 200, {{"Vary", "Accept, *"}}, false},
      {"vary names", "GET", {}, 200, {{"Vary", "Accept-Encoding"}}, true},
      {"sets a cookie", "GET", {}, 200, {{"Cache-Control", "max-age=60"}, {"Set-Cookie", "s=1"}}, false},
      {"sets a cookie, public", "GET", {}, 200, {{"Cache-Control", "public"}, {"set-cookie", "s=1"}}, false},
      {"Set-Cookie2", "GET", {}, 200, {{"Set-Cookie2", "s=1"}}, false},
      {"vary cookie, no cookie sent", "GET", {}, 200, {{"Vary", "Cookie"}}, true},
      {"vary cookie, cookie sent", "GET", {{"Cookie", "s=1"}}, 200, {{"Vary", "Accept, cookie"}}, false},
      {"cookie sent, answer shared",
       "GET",
       {{"Cookie", "s=1"}},
       200,
       {{"Cache-Control", "max-age=60"}},
       true},
      {"203", "GET", {}, 203, {}, true},
      {"204", "GET", {}, 204, {}, true},
      {"300", "GET", {}, 300, {}, true},
      {"301", "GET", {}, 301, {}, true},
      {"308", "GET", {}, 308, {}, true},
      {"404", "GET", {}, 404, {}, true},
      {"405", "GET", {}, 405, {}, true},
      {"410", "GET", {}, 410, {}, true},
      {"414", "GET", {}, 414, {}, true},
      {"501", "GET", {}, 501, {}, true},
      {"302 without freshness", "GET", {}, 302, {}, false},
      {"302 with max-age", "GET", {}, 302, {{"Cache-Control", "max-age=60"}}, true},
      {"307 with Expires", "GET", {}, 307, {{"Expires", "Thu, 01 Jan 2099 00:00:00 GMT"}}, true},
      {"500 with public", "GET", {}, 500, {{"Cache-Control", "public"}}, true},
      {"503 with s-maxage", "GET", {}, 503, {{"Cache-Control", "s-maxage=5"}}, true},
      {"500 plain", "GET", {}, 500, {}, false},
      {"403 plain", "GET", {}, 403, {}, false},
      {"206 partial", "GET", {}, 206, {{"Cache-Control", "max-age=60"}}, false},
      {"304", "GET", {}, 304, {{"Cache-Control", "max-age=60"}}, false},
      {"100", "GET", {}, 100, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharedCacheMayStore(c.method, c.request, c.status, c.response), c.may_store) << c.name;
  }
}

// The check made when a stored answer is about to be used, separate from the one made on storing.
// Set-Cookie in the entry rules it out for requests with and without a cookie; Vary: Cookie rules
// it out only when the request brings one.
TEST(HttpCacheRules, StoredAnswerSuitsCookiesOnlyWhenClean) {
  struct Case {
    const char* name;
    HeaderList stored;
    HeaderList request;
    bool suits;
  };
  const HeaderList cookie = {{"Cookie", "session=abc"}};
  const std::vector<Case> cases = {
      {"clean entry, no cookie", {{"Cache-Control", "max-age=60"}}, {}, true},
      {"clean entry, cookie", {{"Cache-Control", "max-age=60"}}, cookie, true},
      {"entry sets a cookie", {{"Set-Cookie", "anon=1"}}, {}, false},
      {"entry sets a cookie, cookie", {{"SET-COOKIE", "anon=1"}}, cookie, false},
      {"vary cookie, no cookie", {{"Vary", "Cookie"}}, {}, true},
      {"vary cookie, cookie", {{"Vary", "Accept-Encoding, COOKIE"}}, cookie, false},
      {"vary other, cookie", {{"Vary", "Accept-Encoding"}}, cookie, true},
  };
  for (const auto& c : cases) {
    // A new entry for each row, so that no header of the row before can decide this one.
    CacheEntryInfo entry;
    entry.status = 200;
    entry.headers = c.stored;
    EXPECT_EQ(StoredAnswerSuits(entry, c.request), c.suits) << c.name;
  }
}

// Follows one Vary from the answer to the lookup: the names are collected, the request's values
// for them are kept with the entry, and a later request is compared with those values.
TEST(HttpCacheRules, KeepsTheRequestValuesThatVaryNames) {
  // Accept-Encoding stands in both fields and in two spellings of the field name, yet it must come
  // out once, in lower case.
  const HeaderList response = {{"Vary", "Accept-Encoding, accept-language"},
                               {"vary", "Accept-Encoding, Cookie"}};
  const HeaderList request = {{"Accept-Encoding", "gzip"}, {"Accept-Language", "en"}, {"User-Agent", "x"}};
  EXPECT_EQ(VaryNames(response), (std::vector<std::string>{"accept-encoding", "accept-language", "cookie"}));
  // User-Agent is left out because Vary does not name it. Cookie was named but not sent, and it is
  // kept with an empty value instead of being skipped.
  HeaderList values = VaryRequestValues(request, response);
  EXPECT_EQ(values, (HeaderList{{"accept-encoding", "gzip"}, {"accept-language", "en"}, {"cookie", ""}}));

  CacheEntryInfo entry;
  entry.headers = response;
  entry.vary_request = values;
  EXPECT_TRUE(VaryMatches(entry, request));
  EXPECT_FALSE(VaryMatches(entry, {{"Accept-Encoding", "gzip"}, {"Accept-Language", "fr"}}));
  // The reason the missing Cookie was kept: a=1 now differs from the recorded empty value. Had the
  // name been dropped, this request would have matched an answer made for a visitor without a
  // cookie.
  EXPECT_FALSE(
      VaryMatches(entry, {{"Accept-Encoding", "gzip"}, {"Accept-Language", "en"}, {"Cookie", "a=1"}}));
}

// Accept-Encoding is judged by whether the stored body can serve the request, not by comparing the
// recorded value. The three entries share Vary and recorded values and differ only in
// Content-Encoding.
TEST(HttpCacheRules, AnUnencodedEntrySuitsEveryRequestThatAcceptsIdentity) {
  CacheEntryInfo plain;
  plain.headers = {{"Vary", "Accept-Encoding"}};
  plain.vary_request = {{"accept-encoding", "gzip, br, zstd"}};  // what a worker's request names
  // Both copies are taken before plain is changed at the end of the test, so they keep its first
  // Vary and recorded values.
  CacheEntryInfo gzipped = plain;
  gzipped.headers.emplace_back("Content-Encoding", "gzip");
  CacheEntryInfo squashed = plain;
  squashed.headers.emplace_back("Content-Encoding", "x-squash");
  struct Row {
    const char* accept_encoding;
    bool plain_matches;
  };
  // An unencoded body is acceptable unless identity is refused by name with a zero q, or by *;q=0
  // while identity is not named. So "identity, *;q=0" matches and "gzip, *; q=0" does not, while
  // "gzip;q=0.0" refuses gzip alone. Letter case, a space before q and extra zeros in 0.000 make
  // no difference.
  const std::vector<Row> rows = {
      {"gzip, deflate, br", true}, {"", true},           {"identity", true},
      {"identity;q=0", false},     {"*;q=0", false},     {"gzip, *; q=0", false},
      {"identity, *;q=0", true},   {"gzip;q=0.0", true}, {"IDENTITY;Q=0.000, gzip", false},
  };
  for (const auto& row : rows) {
    HeaderList request;
    // An empty row sends no Accept-Encoding field at all, which leaves identity acceptable.
    if (*row.accept_encoding) request.emplace_back("Accept-Encoding", row.accept_encoding);
    EXPECT_EQ(VaryMatches(plain, request), row.plain_matches) << row.accept_encoding;
    // A body that can be decoded suits every request: as it is or decoded.
    EXPECT_TRUE(VaryMatches(gzipped, request)) << row.accept_encoding;
    // One that cannot suits only a request that takes its coding.
    EXPECT_FALSE(VaryMatches(squashed, request)) << row.accept_encoding;
  }
  // Naming the coding is enough to take the body as stored, but naming it with q=0 is a refusal,
  // so finding the word in the field does not decide the match.
  EXPECT_TRUE(VaryMatches(squashed, {{"Accept-Encoding", "x-squash, gzip"}}));
  EXPECT_FALSE(VaryMatches(squashed, {{"Accept-Encoding", "x-squash;q=0, gzip"}}));
  // Other headers that Vary names still have to match exactly.
  plain.headers = {{"Vary", "Accept-Encoding, User-Agent"}};
  // The recorded accept-encoding differs from the gzip asked for below and still does not prevent
  // the match, as the body is unencoded. User-Agent gets no such leeway: Chromium against velonix
  // fails.
  plain.vary_request = {{"accept-encoding", ""}, {"user-agent", "velonix"}};
  EXPECT_TRUE(VaryMatches(plain, {{"Accept-Encoding", "gzip"}, {"User-Agent", "velonix"}}));
  EXPECT_FALSE(VaryMatches(plain, {{"Accept-Encoding", "gzip"}, {"User-Agent", "Chromium"}}));
}

TEST(HttpCacheRules, DropsHopByHopFields) {
  // X-Private goes only because Connection lists it, so the names must be read from Connection
  // before that field is dropped itself. ETag and Content-Type stay, in their order.
  const HeaderList headers = {
      {"Connection", "keep-alive, X-Private"}, {"X-Private", "1"}, {"Keep-Alive", "5"},
      {"Transfer-Encoding", "chunked"},        {"ETag", "\"e\""},  {"Content-Type", "a/b"}};
  EXPECT_EQ(WithoutHopByHop(headers), (HeaderList{{"ETag", "\"e\""}, {"Content-Type", "a/b"}}));
}

TEST(HttpCacheRules, ParsesTheThreeDateForms) {
  // The same instant in the three forms, which must give the same number. The two-digit year 94 is
  // taken as 1994, and the asctime form pads a one-digit day with a second space.
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  // Formatting gives the first form only. Other tests build their headers with it, so it has to
  // agree with the parser.
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // A value that is no date yields no value rather than 0, because 0 would be a real time, the
  // start of 1970.
  EXPECT_FALSE(ParseHttpDate("0").has_value());
  EXPECT_FALSE(ParseHttpDate("Sun, 06 Foo 1994 08:49:37 GMT").has_value());
  EXPECT_FALSE(ParseHttpDate("").has_value());
}

TEST(HttpCacheRules, RefusesDatesWithImpossibleFields) {
  // Signs are refused even where the number would be in range, as in +6, so a lenient integer
  // parser is not enough. Days are checked against the month and the full leap rule: 2000 has a 29
  // February, 1900 and 2100 do not. Second 60 is allowed and runs into the next minute, so
  // 23:59:60 on 31 December 2016 gives 1483228800, midnight of 1 January 2017. The same second in
  // 9999 is refused, as it would need a five-digit year.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows = {
      {"Sun, 06 Nov 1994 -1:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:-9:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:-7 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun, +6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 31 Feb 2000 00:00:00 GMT", std::nullopt},
      {"Thu, 30 Feb 2000 00:00:00 GMT", std::nullopt},
      {"Sun, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Sun, 29 Feb 2100 00:00:00 GMT", std::nullopt},
      {"Mon, 29 Feb 2021 00:00:00 GMT", std::nullopt},
      {"Monday, 31-Apr-95 00:00:00 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 -8:49:37 GMT", std::nullopt},
      {"Sun Feb 30 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:-7 1994", std::nullopt},
      {"Sat Dec 31 23:59:60 9999", std::nullopt},  // would be the year 10000
      {"Fri, 31 Dec 9999 23:59:60 GMT", std::nullopt},
      // Leap days and a leap second stand.
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Wednesday, 29-Feb-84 00:00:00 GMT", 446860800},
      {"Sat Dec 31 23:59:60 2016", 1483228800},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
  };
  for (const auto& [text, unix_seconds] : rows) EXPECT_EQ(ParseHttpDate(text), unix_seconds) << text;
}

// Where caches often read RFC 9111 differently: each row names the section
// it follows.

TEST(HttpCacheRules, AgeIsTheFirstMemberOfTheFirstAgeField) {
  // The age is optional because an unusable field must be told apart from an Age of 0.
  struct Row {
    const char* rfc;
    const char* what;
    HeaderList headers;
    std::optional<std::int64_t> age;
  };
  // Only the first member counts, and a bad one is not skipped in favour of the next: "soon, 5"
  // gives no Age, not 5. An empty field holds no member, so the search goes on to the following
  // line and finds 45.
  const std::vector<Row> rows = {
      {"5.1", "one value", {{"Age", "7200"}}, 7200},
      {"5.1", "a list: its first member", {{"Age", "7200, 0"}}, 7200},
      {"5.1", "a list without spaces", {{"Age", "7200,0"}}, 7200},
      {"5.1", "several lines: the first", {{"Age", "7200"}, {"age", "0"}}, 7200},
      {"5.1", "several lines, the first a list", {{"Age", "30, 7200"}, {"Age", "0"}}, 30},
      {"5.1", "an empty line before the first member", {{"Age", ""}, {"Age", "45"}}, 45},
      {"5.1", "an invalid first member: no Age", {{"Age", "soon, 5"}}, std::nullopt},
      {"5.1", "a sign: no Age", {{"Age", "-5"}}, std::nullopt},
      {"5.1", "quoted: no Age", {{"Age", "\"5\""}}, std::nullopt},
      {"5.1", "a fraction: no Age", {{"Age", "5.5"}}, std::nullopt},
      {"1.2.2", "too large: saturates", {{"Age", "99999999999, 0"}}, 2147483647},
      {"5.1", "none", {{"Cache-Control", "max-age=5"}}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("RFC 9111 ") + row.rfc + ": " + row.what);
    EXPECT_EQ(AgeOf(row.headers), row.age);
    CacheEntryInfo entry;
    entry.status = 200;
    // With the three times equal and no Date, nothing but the Age field and the time since then
    // adds to the age.
    entry.request_time = entry.response_time = entry.validated_time = 1000;
    entry.headers = row.headers;
    // Ten seconds in the cache are added to the Age received, 7200 + 10 = 7210, and a missing or
    // invalid Age counts as 0. The saturated 2147483647 must also grow by 10, so the sum has to be
    // made in 64 bits.
    EXPECT_EQ(CurrentAge(entry, 1010), row.age.value_or(0) + 10);
  }
  // A list-valued Age makes an answer stale that would be fresh by its last member.
  CacheEntryInfo aged;
  aged.status = 200;
  aged.request_time = aged.response_time = aged.validated_time = 1000;
  // At 1001 the age is 7200 + 1 = 7201, past the lifetime of 3600. Taking the last member, 0,
  // would give an age of 1 and serve it as fresh.
  aged.headers = {{"Cache-Control", "max-age=3600"}, {"Age", "7200, 0"}};
  EXPECT_FALSE(IsFresh(aged, {}, 1001));
  aged.headers = {{"Cache-Control", "max-age=3600"}, {"Age", "7200"}, {"Age", "0"}};
  EXPECT_FALSE(IsFresh(aged, {}, 1001));
}

TEST(HttpCacheRules, AnExpiresThatIsNoHttpDateMeansAlreadyExpired) {
  // Here lifetime is the expected result in seconds; 0 means the answer is stale from the moment
  // it arrives, not that Expires was missing.
  struct Row {
    const char* rfc;
    const char* what;
    HeaderList expires;
    std::int64_t lifetime;
  };
  // Date is 1000 (00:16:40), so a well-formed Expires of 1100 gives 100 s.
  const std::vector<Row> rows = {
      {"5.3", "IMF-fixdate", {{"Expires", "Thu, 01 Jan 1970 00:18:20 GMT"}}, 100},
      {"5.3", "RFC 850 form", {{"Expires", "Thursday, 01-Jan-70 00:18:20 GMT"}}, 100},
      {"5.3", "asctime form", {{"Expires", "Thu Jan  1 00:18:20 1970"}}, 100},
      {"5.3", "names in another case", {{"Expires", "THU, 01 jan 1970 00:18:20 gmt"}}, 100},
      {"5.3", "no comma after the day", {{"Expires", "Thu 01 Jan 1970 00:18:20 GMT"}}, 0},
      {"5.3", "a doubled space", {{"Expires", "Thu,  01 Jan 1970 00:18:20 GMT"}}, 0},
      {"5.3", "a doubled space before GMT", {{"Expires", "Thu, 01 Jan 1970 00:18:20  GMT"}}, 0},
      {"5.3", "a one-digit day", {{"Expires", "Thu, 1 Jan 1970 00:18:20 GMT"}}, 0},
      {"5.3", "a two-digit year", {{"Expires", "Thu, 01 Jan 70 00:18:20 GMT"}}, 0},
      {"5.3", "another zone", {{"Expires", "Thu, 01 Jan 1970 00:18:20 UTC"}}, 0},
      {"5.3", "asctime with one space before a one-digit day", {{"Expires", "Thu Jan 1 00:18:20 1970"}}, 0},
      {"5.3", "the value 0", {{"Expires", "0"}}, 0},
      {"5.3", "two Expires fields", {{"Expires", "Thu, 01 Jan 1970 00:18:20 GMT"}, {"Expires", "0"}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("RFC 9111 ") + row.rfc + ": " + row.what);
    CacheEntryInfo entry;
    entry.status = 200;
    entry.request_time = entry.response_time = entry.validated_time = 1000;
    // Date is always present, so a lifetime is Expires minus Date: 1100 - 1000 = 100. Two Expires
    // fields give 0 even though the first of them is well formed.
    entry.headers = {{"Date", FormatHttpDate(1000)}};
    entry.headers.insert(entry.headers.end(), row.expires.begin(), row.expires.end());
    EXPECT_EQ(FreshnessLifetime(entry), row.lifetime);
    // At 1050 the age is 50, which is inside a lifetime of 100 and outside one of 0, so one time
    // separates both kinds of row.
    EXPECT_EQ(IsFresh(entry, {}, 1050), row.lifetime > 0);
    // Expired or not, it is explicit freshness: a 302 with it may be stored.
    EXPECT_TRUE(SharedCacheMayStore("GET", {}, 302, entry.headers));
  }
}

TEST(HttpCacheRules, ReadsHttpDatesOnlyInTheirExactForms) {
  // White space round the value is trimmed and names match in any case, but inside the date each
  // space, comma and digit has its place. A short day name belongs with the spaced form and a long
  // one with the dashed form; mixing them is refused. Only the asctime form takes a one-digit day,
  // padded with a space or a zero to two places.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {" Sun, 06 Nov 1994 08:49:37 GMT\t", 784111777},  // the field's own white space
      {"sun, 06 NOV 1994 08:49:37 gmt", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Sun 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun,06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06  Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov  1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994  08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT extra", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday,06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94  08:49:37 GMT", std::nullopt},
      {"Sunday, 6-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun  Nov  6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sun Nov   6 08:49:37 1994", std::nullopt},
  };
  for (const auto& [text, unix_seconds] : rows) EXPECT_EQ(ParseHttpDate(text), unix_seconds) << text;
}

TEST(HttpCacheRules, EveryMethodNotKnownToBeSafeMayChangeItsTarget) {
  struct Row {
    const char* rfc;
    const char* method;
    bool safe;
  };
  // Works as a list of known safe methods, so an extension such as PURGE, a name in lower case and
  // an empty name all fall on the unsafe side. Method names are case-sensitive, which is why "get"
  // is not GET.
  const std::vector<Row> rows = {
      {"4.4", "GET", true},        {"4.4", "HEAD", true},   {"4.4", "OPTIONS", true},
      {"4.4", "TRACE", true},      {"4.4", "POST", false},  {"4.4", "PUT", false},
      {"4.4", "DELETE", false},    {"4.4", "PATCH", false}, {"4.4", "M-SEARCH", false},
      {"4.4", "PROPPATCH", false}, {"4.4", "PURGE", false}, {"4.4", "get", false},
      {"4.4", "", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(IsSafeMethod(row.method), row.safe) << "RFC 9111 " << row.rfc << ": " << row.method;
}

TEST(HttpCacheRules, AnInterimAnswerIsNeverStored) {
  struct Row {
    const char* rfc;
    int status;
  };
  // RFC 9111 3: the final answer is what a cache stores; RFC 9110 15.2.
  for (const Row& row : {Row{"3", 100}, Row{"3", 102}, Row{"3", 103}, Row{"3", 199}}) {
    // public and max-age=600 would let even a 500 be stored, so the refusal can come only from the
    // status. 199 has no meaning of its own and stands for the rest of the 1xx range.
    EXPECT_FALSE(SharedCacheMayStore("GET", {}, row.status, {{"Cache-Control", "public, max-age=600"}}))
        << "RFC 9111 " << row.rfc << ": " << row.status;
  }
}

// Signed overflow is undefined in C++, so each difference and sum of times has to stop at the
// limits of the type.
TEST(HttpCacheRules, AgeArithmeticSaturatesOnTimesOutOfRange) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    std::int64_t request_time, response_time, validated_time, now;
    HeaderList headers;
    std::int64_t age;
  };
  // kMax - kMin does not fit in 64 bits and must come out as kMax; a now far before the other
  // times gives 0, not a negative age. The last row is an ordinary one, 40 + (1010 - 1000) = 50,
  // to show that saturating leaves normal sums alone.
  const std::vector<Row> rows = {
      {2640416308579008513, kMin, 0, 0, {}, 0},
      {2640416308579008513, kMin, kMin, kMax, {}, kMax},
      {kMin, kMax, 0, kMax, {}, kMax},
      {kMin, kMax, 0, kMin, {}, 0},
      {0, kMin, 0, kMax, {{"Date", FormatHttpDate(1000)}}, kMax},
      {0, kMax, 0, kMin, {{"Date", FormatHttpDate(1000)}, {"Age", "99999999999"}}, 0},
      {0, 0, kMax, kMin, {}, 0},
      {0, 0, kMin, kMax, {{"Age", "40"}}, kMax},
      {1000, 1000, 1000, 1010, {{"Age", "40"}}, 50},
  };
  for (const Row& row : rows) {
    CacheEntryInfo entry;
    entry.status = 200;
    entry.request_time = row.request_time;
    entry.response_time = row.response_time;
    entry.validated_time = row.validated_time;
    entry.headers = row.headers;
    EXPECT_EQ(CurrentAge(entry, row.now), row.age) << row.request_time << " " << row.response_time;
    // The decisions built on the age stay defined too.
    if (row.age == kMax) {
      // Adding min-fresh=5 to an age of kMax would wrap to a negative number and look fresh, so
      // this pins the answer to stale.
      EXPECT_FALSE(IsFresh(entry, {{"Cache-Control", "min-fresh=5, max-stale=9"}}, row.now));
    }
    // Under kSyncNever the stored answer is served at every age in the table, the largest
    // included.
    EXPECT_EQ(DecideStoredUse(entry, {}, kSyncNever, 0, row.now), StoredUse::kServe);
  }
  CacheEntryInfo entry;
  entry.status = 200;
  entry.response_time = kMin;
  // There is no Date, so the response time takes its place and 1000 - kMin saturates to kMax.
  // Last-Modified is present as well but does not count beside Expires.
  entry.headers = {{"Expires", FormatHttpDate(1000)}, {"Last-Modified", FormatHttpDate(0)}};
  EXPECT_EQ(FreshnessLifetime(entry), kMax);
  entry.headers = {{"Last-Modified", FormatHttpDate(0)}};
  entry.response_time = kMax;
  // With Last-Modified alone the lifetime is a tenth of the time since the change, capped at one
  // day. Here a tenth of kMax is far over the cap, so 86400 remains.
  EXPECT_EQ(FreshnessLifetime(entry), 24 * 3600);
}

TEST(HttpCacheRules, FreshnessFromDirectivesExpiresAndLastModified) {
  // validated_time is not set in this test, and the ages below still run from the response at
  // 1000.
  CacheEntryInfo entry;
  entry.status = 200;
  entry.request_time = 1000;
  entry.response_time = 1000;
  // s-maxage outranks max-age in a shared cache, so the lifetime is 30, not 60: an age of 20 is
  // fresh and one of 40 is not. The request may narrow this further, as its max-age=10 refuses the
  // age of 20.
  entry.headers = {{"Cache-Control", "max-age=60, s-maxage=30"}};
  EXPECT_EQ(FreshnessLifetime(entry), 30);
  EXPECT_TRUE(IsFresh(entry, {}, 1020));
  EXPECT_FALSE(IsFresh(entry, {}, 1040));
  EXPECT_FALSE(IsFresh(entry, {{"Cache-Control", "max-age=10"}}, 1020));
  // s-maxage forbids serving stale even when the request allows it.
  EXPECT_FALSE(IsFresh(entry, {{"Cache-Control", "max-stale"}}, 1040));

  entry.headers = {{"Date", FormatHttpDate(1000)}, {"Expires", FormatHttpDate(1100)}};
  EXPECT_EQ(FreshnessLifetime(entry), 100);
  // The age is 140 against a lifetime of 100, so the answer is 40 seconds stale, within the 50
  // that the request accepts.
  EXPECT_TRUE(IsFresh(entry, {{"Cache-Control", "max-stale=50"}}, 1140));
  // A malformed Expires still counts as given. If it were ignored, the lifetime could fall back to
  // a guess from Last-Modified.
  entry.headers = {{"Expires", "0"}};
  EXPECT_EQ(FreshnessLifetime(entry), 0);
  // Neither a directive nor Expires is given, so a tenth of the span from Last-Modified to Date is
  // used: (1000 - 0) / 10 = 100.
  entry.headers = {{"Date", FormatHttpDate(1000)}, {"Last-Modified", FormatHttpDate(0)}};
  EXPECT_EQ(FreshnessLifetime(entry), 100);
  entry.headers = {{"Age", "40"}, {"Cache-Control", "max-age=60"}};
  EXPECT_EQ(CurrentAge(entry, 1010), 50);
  // no-cache wins over a max-age that has hardly begun: the age is 1 of 600 seconds, and the entry
  // still has to be validated.
  entry.headers = {{"Cache-Control", "max-age=600, no-cache"}};
  EXPECT_TRUE(RequiresValidation(entry));
  EXPECT_FALSE(IsFresh(entry, {}, 1001));
}

}  // namespace
}  // namespace velonix

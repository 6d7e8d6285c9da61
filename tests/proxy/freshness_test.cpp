// When a stored response is served as it is and when it is checked first;
// the conditional request and the 304 merge.
#include "platform/proxy/freshness.h"

#include <gtest/gtest.h>

#include <ostream>

#include "platform/store/http_cache_rules.h"

namespace velonix {

// This has to sit in velonix and not in the unnamed namespace below, because GoogleTest finds
// PrintTo by argument-dependent lookup. With it a failed EXPECT_EQ prints "serve" or "validate"
// instead of a raw value. Anything other than kServe prints as "validate", so a third enumerator
// would need its own branch here.
void PrintTo(StoredUse use, std::ostream* os) { *os << (use == StoredUse::kServe ? "serve" : "validate"); }

namespace {

// Seconds since the Unix epoch. This value is 15 Jan 2027 08:00:00 GMT, the same instant as the
// Date header in the heuristic row of the first table, so changing one means changing the other.
constexpr std::int64_t kRunStart = 1'800'000'000;
// A fixed clock handed to the functions under test, so every age in the tables is exact and no
// result depends on when the tests run.
constexpr std::int64_t kNow = kRunStart + 600;

// Builds a 200 entry whose three timestamps are equal, so without Date or Age headers its age is
// simply now minus stored_at. Tests that need another status copy the entry and change it.
CacheEntryInfo Entry(HeaderList headers, std::int64_t stored_at) {
  CacheEntryInfo e;
  e.url = "http://example.test/a.html";
  e.status = 200;
  e.headers = std::move(headers);
  e.request_time = e.response_time = e.validated_time = stored_at;
  return e;
}

struct Row {
  const char* what;
  HeaderList response;
  HeaderList request;
  // Passed straight to DecideStoredUse. The rows use 0 for never, 2 for once per session, 3 for
  // every visit, 4 for automatic and -1 for an unknown mode.
  int mode;
  std::int64_t stored_at;
  StoredUse expected;
};

// The mode picks the default, but some directives outrank it: no-cache, or a stale entry with
// must-revalidate, proxy-revalidate or s-maxage, forces a check even in mode 0, which otherwise
// serves stale entries.
TEST(DecideStoredUseTest, FollowsTheModeThenRfc9111) {
  // Age 590 at kNow. That is why a request max-age=60 forces validation while max-age=6000 does
  // not, and why s-maxage=60 counts as expired beside max-age=3600.
  const std::int64_t this_run = kRunStart + 10;
  // One day before the run began, so mode 2 no longer treats the entry as belonging to this
  // session. The automatic fresh row adds 86000 to it, which gives kRunStart - 400 and an age of
  // 1000, still under 3600.
  const std::int64_t earlier = kRunStart - 86400;
  const HeaderList fresh = {{"Cache-Control", "max-age=3600"}};
  const HeaderList stale = {{"Cache-Control", "max-age=0"}};
  // The row stored exactly at kRunStart pins the session boundary as inclusive. In the heuristic
  // row no lifetime is stated, and the three years between Last-Modified and Date are enough to
  // call a 590-second-old entry fresh.
  const Row rows[] = {
      {"every visit, fresh", fresh, {}, 3, this_run, StoredUse::kValidate},
      {"once per session, this run, stale", stale, {}, 2, this_run, StoredUse::kServe},
      {"once per session, stored at the start", stale, {}, 2, kRunStart, StoredUse::kServe},
      {"once per session, earlier run, fresh", fresh, {}, 2, earlier, StoredUse::kValidate},
      {"never, earlier run, stale", stale, {}, 0, earlier, StoredUse::kServe},
      {"automatic, fresh", fresh, {}, 4, earlier + 86000, StoredUse::kServe},
      {"automatic, stale", stale, {}, 4, this_run, StoredUse::kValidate},
      {"unknown mode, no freshness info", {}, {}, -1, this_run, StoredUse::kValidate},
      {"unknown mode, heuristic from Last-Modified",
       {{"Date", "Thu, 15 Jan 2027 08:00:00 GMT"}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}},
       {},
       -1,
       this_run,
       StoredUse::kServe},
      {"response no-cache, never mode",
       {{"Cache-Control", "no-cache"}},
       {},
       0,
       this_run,
       StoredUse::kValidate},
      {"response Pragma no-cache", {{"Pragma", "no-cache"}}, {}, 2, this_run, StoredUse::kValidate},
      {"stale must-revalidate, never mode",
       {{"Cache-Control", "max-age=0, must-revalidate"}},
       {},
       0,
       this_run,
       StoredUse::kValidate},
      {"fresh must-revalidate, once per session",
       {{"Cache-Control", "max-age=3600, must-revalidate"}},
       {},
       2,
       this_run,
       StoredUse::kServe},
      {"request no-cache", fresh, {{"Cache-Control", "no-cache"}}, 0, this_run, StoredUse::kValidate},
      {"request Pragma no-cache", fresh, {{"Pragma", "no-cache"}}, 2, this_run, StoredUse::kValidate},
      {"request max-age older than entry",
       fresh,
       {{"Cache-Control", "max-age=60"}},
       2,
       this_run,
       StoredUse::kValidate},
      {"request max-age younger than entry",
       fresh,
       {{"Cache-Control", "max-age=6000"}},
       2,
       this_run,
       StoredUse::kServe},
      // RFC 9111 5.2.2.10: s-maxage carries proxy-revalidate for a shared cache.
      {"stale s-maxage, never mode",
       {{"Cache-Control", "s-maxage=0"}},
       {},
       0,
       this_run,
       StoredUse::kValidate},
      {"stale s-maxage, once per session",
       {{"Cache-Control", "max-age=3600, s-maxage=60"}},
       {},
       2,
       this_run,
       StoredUse::kValidate},
      {"fresh s-maxage, never mode",
       {{"Cache-Control", "s-maxage=3600"}},
       {},
       0,
       this_run,
       StoredUse::kServe},
      {"stale proxy-revalidate, never mode",
       {{"Cache-Control", "max-age=0, proxy-revalidate"}},
       {},
       0,
       this_run,
       StoredUse::kValidate},
  };
  // EXPECT_EQ carries on after a failure, so one run reports all the wrong rows, each identified
  // by its what text.
  for (const Row& row : rows) {
    EXPECT_EQ(DecideStoredUse(Entry(row.response, row.stored_at), row.request, row.mode, kRunStart, kNow),
              row.expected)
        << row.what;
  }
}

// When the origin fails the check (cannot be reached, or a 5xx), the stored
// answer stands in only where RFC 9111 lets a shared cache serve it stale.
TEST(MayServeStaleOnErrorTest, FollowsTheDirectivesThatForbidStaleAnswers) {
  // Has no mode or storage time, since MayServeStaleOnError takes no mode and the entries all
  // share one age. The rfc field only feeds the failure message.
  struct StaleRow {
    const char* rfc;
    const char* what;
    HeaderList response;
    HeaderList request;
    bool may;
  };
  // At age 600, s-maxage=60 has run out although max-age=3600 has not, and the shared-cache limit
  // wins, so the answer is false. The same kind of directive with 3600 seconds left forbids
  // nothing yet.
  const StaleRow rows[] = {
      {"4.2.4", "stale, nothing forbids it", {{"Cache-Control", "max-age=0"}}, {}, true},
      {"4.2.4", "no freshness at all", {{"ETag", "\"e\""}}, {}, true},
      {"5.2.2.4", "no-cache", {{"Cache-Control", "max-age=3600, no-cache"}}, {}, false},
      {"5.4", "Pragma: no-cache", {{"Pragma", "no-cache"}}, {}, false},
      {"5.2.2.2", "stale must-revalidate", {{"Cache-Control", "max-age=0, must-revalidate"}}, {}, false},
      {"5.2.2.8", "stale proxy-revalidate", {{"Cache-Control", "max-age=0, proxy-revalidate"}}, {}, false},
      {"5.2.2.10", "stale s-maxage", {{"Cache-Control", "s-maxage=0"}}, {}, false},
      {"5.2.2.10", "s-maxage past, max-age not", {{"Cache-Control", "max-age=3600, s-maxage=60"}}, {}, false},
      {"4.2.4", "fresh s-maxage: not stale", {{"Cache-Control", "s-maxage=3600"}}, {}, true},
      {"4.2.4",
       "fresh proxy-revalidate: not stale",
       {{"Cache-Control", "max-age=3600, proxy-revalidate"}},
       {},
       true},
      {"5.2.1.4",
       "the request says no-cache",
       {{"Cache-Control", "max-age=0"}},
       {{"Cache-Control", "no-cache"}},
       false},
      {"5.4",
       "the request says Pragma: no-cache",
       {{"Cache-Control", "max-age=0"}},
       {{"Pragma", "no-cache"}},
       false},
  };
  // Stored 600 s before now.
  for (const StaleRow& row : rows) {
    EXPECT_EQ(MayServeStaleOnError(Entry(row.response, kNow - 600), row.request, kNow), row.may)
        << "RFC 9111 " << row.rfc << ": " << row.what;
  }
}

TEST(ConditionalRequestTest, UsesTheStoredValidators) {
  auto both = ConditionalRequestHeaders(
      Entry({{"ETag", "\"abc\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}}, kNow));
  // ASSERT rather than EXPECT, because the lines below index both[0] and both[1] and would read
  // out of bounds on a shorter list.
  ASSERT_EQ(both.size(), 2u);
  // The validator is sent back verbatim, quotes included, and the order is fixed: the tag first,
  // then the date. The extra parentheses keep the commas in the pair from splitting the macro's
  // arguments.
  EXPECT_EQ(both[0], (std::pair<std::string, std::string>{"If-None-Match", "\"abc\""}));
  EXPECT_EQ(both[1],
            (std::pair<std::string, std::string>{"If-Modified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}));
  EXPECT_TRUE(ConditionalRequestHeaders(Entry({{"Content-Type", "text/html"}}, kNow)).empty());
  EXPECT_FALSE(HasValidator(Entry({{"Content-Type", "text/html"}}, kNow)));
  // The lower-case name checks that header lookup ignores case.
  EXPECT_TRUE(HasValidator(Entry({{"etag", "\"x\""}}, kNow)));
}

// The stored body is kept after a 304, so its Content-Length of 120 must survive the answer's 0.
// Connection concerns one hop only and must not enter the stored headers.
TEST(MergeNotModifiedTest, ReplacesFieldsButKeepsTheBodysFraming) {
  const HeaderList stored = {
      {"Content-Type", "text/html"},   {"Content-Length", "120"}, {"ETag", "\"1\""},
      {"Cache-Control", "max-age=10"}, {"Set-Cookie", "a=1"},     {"Set-Cookie", "b=2"}};
  // Covers replacement across differing case (cache-control), one Set-Cookie displacing two stored
  // ones, and a field, Date, that was not stored before. Content-Type is absent here and so must
  // be carried over.
  const HeaderList answer = {{"ETag", "\"2\""},       {"cache-control", "max-age=99"},
                             {"Content-Length", "0"}, {"Connection", "close"},
                             {"Set-Cookie", "c=3"},   {"Date", "x"}};
  const HeaderList merged = MergeNotModified(stored, answer);
  EXPECT_EQ(HeaderValue(merged, "Content-Type"), "text/html");
  EXPECT_EQ(HeaderValue(merged, "Content-Length"), "120");
  EXPECT_EQ(HeaderValue(merged, "ETag"), "\"2\"");
  EXPECT_EQ(HeaderValue(merged, "Cache-Control"), "max-age=99");
  EXPECT_EQ(HeaderValue(merged, "Set-Cookie"), "c=3");
  EXPECT_EQ(HeaderValue(merged, "Date"), "x");
  EXPECT_FALSE(HasHeader(merged, "Connection"));
}

// The stored tag is weak, yet a strong "v7" from the client matches it, as If-None-Match uses weak
// comparison.
TEST(ClientHasCurrentCopyTest, ComparesTagsWeaklyAndDates) {
  const CacheEntryInfo entry =
      Entry({{"ETag", "W/\"v7\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}}, kNow);
  // When If-None-Match is present and fails, the date is ignored: "v8" gives false although 2 Jan
  // is later than the stored 1 Jan. On its own, a date equal to Last-Modified counts as current,
  // and an unparsable one does not.
  struct {
    HeaderList request;
    bool expected;
  } rows[] = {
      {{{"If-None-Match", "\"v7\""}}, true},
      {{{"If-None-Match", "\"v6\", W/\"v7\""}}, true},
      {{{"If-None-Match", "*"}}, true},
      {{{"If-None-Match", "\"v8\""}, {"If-Modified-Since", "Tue, 02 Jan 2024 00:00:00 GMT"}}, false},
      {{{"If-Modified-Since", "Tue, 02 Jan 2024 00:00:00 GMT"}}, true},
      {{{"If-Modified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}}, true},
      {{{"If-Modified-Since", "Sun, 31 Dec 2023 00:00:00 GMT"}}, false},
      {{{"If-Modified-Since", "not a date"}}, false},
      {{}, false},
  };
  for (const auto& row : rows) {
    // These rows carry no description, so the request headers themselves become the failure label.
    std::string text;
    for (const auto& [n, v] : row.request) text += n + ": " + v + "; ";
    EXPECT_EQ(ClientHasCurrentCopy(entry, row.request), row.expected) << text;
  }
  // Only the status differs from the entry above, for which "*" gave true, so the false result
  // comes from the 301 alone.
  CacheEntryInfo redirect = entry;
  redirect.status = 301;
  EXPECT_FALSE(ClientHasCurrentCopy(redirect, {{"If-None-Match", "*"}}));
}

}  // namespace
}  // namespace velonix

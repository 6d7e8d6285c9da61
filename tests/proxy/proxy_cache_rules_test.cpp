// The caching rules of RFC 9111 that caches often get wrong, through the
// proxy against a loopback origin: interim answers, what a method of unknown
// safety invalidates, when a stored answer may stand in for a failed origin,
// and how Age and Expires decide freshness. Each row names its section.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>
#include <vector>

#include "platform/store/http_cache_rules.h"
#include "proxy/proxy_fixture.h"

namespace velonix::testing {
namespace {

OriginResponse Page(std::string body, Headers headers = {}) {
  OriginResponse r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "text/html");
  return r;
}

OriginResponse HintedPage(std::string body) {
  OriginResponse r = Page(std::move(body), {{"Cache-Control", "max-age=600"}});
  r.interim.push_back({103, "Early Hints", {{"Link", "</style.css>; rel=preload; as=style"}}});
  // The final answer comes a moment later, in a read of its own.
  r.delay = std::chrono::milliseconds(50);
  return r;
}

// RFC 9111 3 and RFC 9110 15.2: the 103 goes on to the client, the final
// answer after it is stored and served as any other, and the 103 is never
// stored nor served as the answer.
TEST_F(ProxyTest, AnEarlyHintGoesOnAndTheFinalAnswerIsStored) {
  Watchdog dog(60, "an answer after early hints");
  origin_.Route("/hinted.html", HintedPage("hinted page"));
  const std::string url = origin_.Url("/hinted.html");

  ProxyClient client(proxy_->port());
  client.Send(ProxyRequest("GET", url));
  auto hint = client.Read();
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->result_int(), 103);
  EXPECT_EQ(HeaderOf(*hint, "Link"), "</style.css>; rel=preload; as=style");
  EXPECT_NE(HeaderOf(*hint, "Via").find("velonix"), std::string::npos);
  auto page = client.Read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result_int(), 200);
  EXPECT_EQ(page->body(), "hinted page");
  EXPECT_EQ(HeaderOf(*page, "X-Cache"), "MISS");
  EXPECT_EQ(StoredBody(url), "hinted page");

  // The stored answer: the 200, with no 103 ahead of it and none stored.
  auto again = Get(url);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result_int(), 200);
  EXPECT_EQ(again->body(), "hinted page");
  EXPECT_EQ(HeaderOf(*again, "X-Cache"), "HIT");
  EXPECT_EQ(HeaderOf(*again, "Link"), "");
  EXPECT_EQ(origin_.Hits("/hinted.html"), 1u);
  auto entry = store_->Open(url);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->info().status, 200);
}

TEST_F(ProxyTest, AnHttp10ClientGetsNoInterimAnswer) {
  Watchdog dog(60, "early hints for HTTP/1.0");
  // Hint and answer in one write this time.
  OriginResponse together = HintedPage("for an old client");
  together.delay = std::chrono::milliseconds(0);
  origin_.Route("/old-client.html", together);
  const std::string url = origin_.Url("/old-client.html");
  ProxyClient client(proxy_->port());
  client.Send("GET " + url + " HTTP/1.0\r\nHost: " + origin_.HostPort() + "\r\n\r\n");
  auto page = client.Read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result_int(), 200);
  EXPECT_EQ(page->body(), "for an old client");
  EXPECT_EQ(StoredBody(url), "for an old client");
}

TEST_F(ProxyTest, AnOriginThatOnlySendsInterimAnswersGetsA502) {
  Watchdog dog(60, "endless interim answers");
  OriginResponse endless = Page("never reached", {{"Cache-Control", "max-age=600"}});
  for (int i = 0; i < 40; ++i) endless.interim.push_back({103, "Early Hints", {{"Link", "</a.css>"}}});
  origin_.Route("/endless.html", endless);
  const std::string url = origin_.Url("/endless.html");
  ProxyClient client(proxy_->port());
  client.Send(ProxyRequest("GET", url));
  std::optional<ProxyResponse> answer;
  for (int i = 0; i < 64; ++i) {
    answer = client.Read();
    if (!answer || answer->result_int() >= 200) break;
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 502);
  EXPECT_EQ(StoredBody(url), "<absent>");
}

// RFC 9111 4.4: a non-error answer to a method not known to be safe
// invalidates the target; a safe one leaves it.
TEST_F(ProxyTest, AMethodNotKnownToBeSafeInvalidatesItsTarget) {
  struct Row {
    const char* rfc;
    const char* method;
    bool invalidates;
  };
  const std::vector<Row> rows = {
      {"4.4", "POST", true}, {"4.4", "M-SEARCH", true}, {"4.4", "PROPPATCH", true}, {"4.4", "PURGE", true},
      {"4.4", "get", true},  {"4.4", "OPTIONS", false}, {"4.4", "TRACE", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("RFC 9111 ") + row.rfc + ": " + row.method);
    const std::string path = std::string("/target-") + row.method + ".html";
    const std::string url = origin_.Url(path);
    origin_.Route(path, Page("answer to the method", {{"Cache-Control", "no-store"}}));
    StoreEntry(url, "stored", {{"Cache-Control", "max-age=600"}}, Now());
    auto answer = Fetch(row.method, url, "Content-Length: 0\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_EQ(StoredBody(url), row.invalidates ? "<absent>" : "stored");
    ASSERT_FALSE(origin_.Requests().empty());
    EXPECT_EQ(origin_.Requests().back().method, row.method);
  }
  // An error answer changed nothing.
  OriginResponse refused = Page("no", {});
  refused.status = 405;
  refused.reason = "Method Not Allowed";
  origin_.Route("/refused.html", refused);
  StoreEntry(origin_.Url("/refused.html"), "kept", {{"Cache-Control", "max-age=600"}}, Now());
  auto answer = Fetch("M-SEARCH", origin_.Url("/refused.html"), "Content-Length: 0\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 405);
  EXPECT_EQ(StoredBody(origin_.Url("/refused.html")), "kept");
}

// RFC 9111 4.2.4: with the origin down, a stored answer stands in unless it
// is stale and forbids that (5.2.2.2, 5.2.2.8, 5.2.2.10).
TEST_F(ProxyTest, AStoredAnswerStandsInForAFailedOriginOnlyWhereItMay) {
  mode_ = 3;  // every visit asks the origin
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string down = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  struct Row {
    const char* rfc;
    const char* what;
    const char* cache_control;
    int status;
  };
  const std::vector<Row> rows = {
      {"4.2.4", "stale, nothing forbids it", "max-age=0", 200},
      {"5.2.2.2", "stale must-revalidate", "max-age=0, must-revalidate", 502},
      {"5.2.2.8", "stale proxy-revalidate", "max-age=0, proxy-revalidate", 502},
      {"5.2.2.10", "stale s-maxage", "s-maxage=0", 502},
      {"5.2.2.10", "s-maxage past, max-age not", "max-age=3600, s-maxage=1", 502},
      {"4.2.4", "fresh s-maxage", "s-maxage=3600", 200},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("RFC 9111 ") + row.rfc + ": " + row.what);
    const std::string url = down + "/row" + std::to_string(n++) + ".html";
    StoreEntry(url, "stored", {{"Cache-Control", row.cache_control}, {"ETag", "\"s\""}}, Now() - 60);
    auto answer = Get(url);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), row.status);
    if (row.status == 200) {
      EXPECT_EQ(answer->body(), "stored");
      EXPECT_EQ(HeaderOf(*answer, "X-Cache"), "STALE");
    } else {
      EXPECT_EQ(answer->body().find("stored"), std::string::npos);
    }
  }
}

// RFC 9111 5.1 and 5.3 through the proxy: a mode that leaves freshness to
// the rules serves an entry only while it is fresh.
TEST_F(ProxyTest, AgeListsAndMalformedExpiresMakeAStoredAnswerStale) {
  mode_ = 1;
  struct Row {
    const char* rfc;
    const char* what;
    HeaderList headers;
    bool hit;
  };
  const std::string date = FormatHttpDate(Now());
  const std::string later = FormatHttpDate(Now() + 3600);
  std::string no_comma = later;
  no_comma.erase(3, 1);
  std::string doubled = later;
  doubled.insert(4, " ");
  const std::vector<Row> rows = {
      {"5.1", "Age within max-age", {{"Cache-Control", "max-age=3600"}, {"Age", "60"}}, true},
      {"5.1", "a list-valued Age", {{"Cache-Control", "max-age=3600"}, {"Age", "7200, 0"}}, false},
      {"5.1", "several Age lines", {{"Cache-Control", "max-age=3600"}, {"Age", "7200"}, {"Age", "0"}}, false},
      {"5.3", "a valid Expires", {{"Date", date}, {"Expires", later}}, true},
      {"5.3", "Expires with no comma after the day", {{"Date", date}, {"Expires", no_comma}}, false},
      {"5.3", "Expires with a doubled space", {{"Date", date}, {"Expires", doubled}}, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("RFC 9111 ") + row.rfc + ": " + row.what);
    const std::string path = "/fresh" + std::to_string(n++) + ".html";
    origin_.Route(path, Page("from the origin", {{"Cache-Control", "no-store"}}));
    StoreEntry(origin_.Url(path), "stored", row.headers, Now());
    auto answer = Get(origin_.Url(path));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), row.hit ? "stored" : "from the origin");
    EXPECT_EQ(HeaderOf(*answer, "X-Cache"), row.hit ? "HIT" : "MISS");
  }
}

}  // namespace
}  // namespace velonix::testing

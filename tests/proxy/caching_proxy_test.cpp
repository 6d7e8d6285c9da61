// The caching proxy against a loopback origin: what is served from the store,
// what is asked of the origin, and what is never stored.
#include <gtest/gtest.h>

#include <thread>

#include "platform/http/beast_internet.h"
#include "platform/store/http_cache_rules.h"
#include "proxy/proxy_fixture.h"
#include "url/url_helpers.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;

// Runs the proxy against an origin on the loopback and checks who answered each request. A test
// sets routes or a fallback on the origin, may put entries straight into the store, sends requests
// through the proxy, and then compares the X-Cache field, the origin's request log and the stored
// body. The visit mode is shared through the fixture's mode_, so it has to be set before the
// request it is meant for. Page builds the HTML answers, and RouteWithEtag sets up an origin that
// can confirm a copy as still current.
OriginResponse Page(std::string body, Headers headers = {}) {
  OriginResponse r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "text/html");
  return r;
}

// An origin route that answers a matching If-None-Match with 304.
void RouteWithEtag(OriginServer& origin, const std::string& path, const std::string& body,
                   const std::string& etag) {
  // Captured by value: the origin calls this after RouteWithEtag has returned, when references to
  // its arguments could dangle.
  origin.SetFallback([=](const OriginRequest& request) -> std::optional<OriginResponse> {
    // The path is looked for anywhere in the target, so /e.html?x=1 would match /e.html too;
    // nullopt means this handler has no answer.
    if (request.target.find(path) == std::string::npos) return std::nullopt;
    // The whole field is compared as text, so a list of tags or a W/ prefix would get the full
    // page with 200.
    if (request.Header("If-None-Match") == etag) {
      OriginResponse not_modified;
      not_modified.status = 304;
      not_modified.reason = "Not Modified";
      // X-Validated is sent only with the 304. A client that sees it on a 200 got fields merged
      // from the check.
      not_modified.headers = {{"ETag", etag}, {"X-Validated", "yes"}};
      // A 304 has no body, and a length in it would speak of the page, not of zero bytes.
      not_modified.send_content_length = false;
      return not_modified;
    }
    return Page(body, {{"ETag", etag}});
  });
}

TEST_F(ProxyTest, MissThenHitAsksTheOriginOnce) {
  // Neither max-age nor a validator is given, so this also shows that an answer without freshness
  // information is stored and served again.
  origin_.Route("/a.html", Page("alpha"));
  auto first = Get(origin_.Url("/a.html"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 200);
  EXPECT_EQ(first->body(), "alpha");
  EXPECT_EQ(HeaderOf(*first, "X-Cache"), "MISS");

  auto second = Get(origin_.Url("/a.html"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->result_int(), 200);
  EXPECT_EQ(second->body(), "alpha");
  EXPECT_EQ(HeaderOf(*second, "X-Cache"), "HIT");
  EXPECT_EQ(HeaderOf(*second, "Content-Type"), "text/html");
  // X-Cache is the proxy's own word; the origin's count, still one after two requests, confirms
  // it.
  EXPECT_EQ(origin_.Hits("/a.html"), 1u);
  EXPECT_EQ(StoredBody(origin_.Url("/a.html")), "alpha");
}

TEST_F(ProxyTest, ServesWhatAWorkerStoredWithoutTheOrigin) {
  // The origin has no route for this path, so the body checked below can only come from the store.
  StoreEntry(origin_.Url("/w.gif"), "GIF89a", {{"Content-Type", "image/gif"}}, Now());
  auto r = Get(origin_.Url("/w.gif"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "GIF89a");
  // The fields given to the entry name no length; 6 is the size of the stored body.
  EXPECT_EQ(HeaderOf(*r, "Content-Length"), "6");
  EXPECT_EQ(HeaderOf(*r, "X-Cache"), "HIT");
  EXPECT_EQ(origin_.Requests().size(), 0u);
}

TEST_F(ProxyTest, TheBodiesSentFromTheStoreAreCountedAndNothingElse) {
  StoreEntry(origin_.Url("/s.gif"), "GIF89a", {{"Content-Type", "image/gif"}}, Now());
  // The ETag is there for the last row, where the client already holds this copy.
  StoreEntry(origin_.Url("/t.html"), "twelve bytes", {{"ETag", "\"t\""}}, Now());
  origin_.Route("/m.html", Page("from the origin"));
  const struct {
    const char* name;
    std::string method;
    std::string path;
    std::string extra;
    // How much served_bytes should grow by this one request.
    std::uint64_t added;
  } rows[] = {
      {"a hit", "GET", "/s.gif", "", 6},
      {"another hit", "GET", "/t.html", "", 12},
      {"a miss", "GET", "/m.html", "", 0},
      {"a HEAD from the store", "HEAD", "/t.html", "", 0},
      {"the client's own copy", "GET", "/t.html", "If-None-Match: \"t\"\r\n", 0},
  };
  for (const auto& row : rows) {
    // The counter runs on across the rows, so each row is measured by its difference: 6, then 12
    // more, and it stays at 18 for the remaining three.
    const std::uint64_t before = proxy_->Stats().served_bytes;
    ProxyClient client(proxy_->port());
    client.Send(ProxyRequest(row.method, origin_.Url(row.path), row.extra));
    // An answer to HEAD names a length but sends no body. The reader has to be told, or it would
    // wait for twelve bytes that do not come.
    ASSERT_TRUE(client.Read(row.method == "HEAD")) << row.name;
    EXPECT_EQ(proxy_->Stats().served_bytes - before, row.added) << row.name;
  }
  // Hits and bytes are counted apart: the HEAD and the 304 are hits that add no bytes, and only
  // the miss is left out.
  EXPECT_EQ(proxy_->Stats().hits, 4u);
}

TEST_F(ProxyTest, EveryVisitModeRevalidatesAndServesTheStoredBodyOn304) {
  // In mode 3 the proxy asks the origin on each visit, even for an entry stored a moment ago.
  mode_ = 3;
  RouteWithEtag(origin_, "/e.html", "etag body", "\"v1\"");
  auto first = Get(origin_.Url("/e.html"));
  ASSERT_TRUE(first);
  EXPECT_EQ(HeaderOf(*first, "X-Cache"), "MISS");
  // The second round shows that a 304 leaves the entry whole: its body and ETag are still there
  // for the next check.
  for (int visit = 0; visit < 2; ++visit) {
    auto again = Get(origin_.Url("/e.html"));
    ASSERT_TRUE(again);
    // The client sent no condition of its own, so it gets the full page; the 304 was an answer to
    // the proxy only.
    EXPECT_EQ(again->result_int(), 200);
    EXPECT_EQ(again->body(), "etag body");
    EXPECT_EQ(HeaderOf(*again, "X-Cache"), "REVALIDATED");
    // The 304's fields are merged into the stored ones.
    EXPECT_EQ(HeaderOf(*again, "X-Validated"), "yes");
  }
  auto requests = origin_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Nothing was stored yet, so there was no tag to send. The client never sends one here, so the
  // tags in the next two requests are the proxy's.
  EXPECT_EQ(requests[0].Header("If-None-Match"), "");
  EXPECT_EQ(requests[1].Header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(requests[2].Header("If-None-Match"), "\"v1\"");
}

TEST_F(ProxyTest, EveryVisitModeSendsIfModifiedSinceFromLastModified) {
  mode_ = 3;
  const std::string modified = "Tue, 01 Dec 2026 10:00:00 GMT";
  // Without an ETag the date is the only validator the proxy can use.
  StoreEntry(origin_.Url("/lm.html"), "old", {{"Last-Modified", modified}}, Now());
  origin_.Route("/lm.html", Page("new"));
  auto r = Get(origin_.Url("/lm.html"));
  ASSERT_TRUE(r);
  // The origin answered 200: the new body replaces the entry.
  EXPECT_EQ(r->body(), "new");
  // A check answered with a new body counts as a miss, since what the client gets came from the
  // origin.
  EXPECT_EQ(HeaderOf(*r, "X-Cache"), "MISS");
  ASSERT_EQ(origin_.Requests().size(), 1u);
  // The stored date goes back exactly as it was received.
  EXPECT_EQ(origin_.Requests()[0].Header("If-Modified-Since"), modified);
  EXPECT_EQ(StoredBody(origin_.Url("/lm.html")), "new");
}

TEST_F(ProxyTest, OncePerSessionModeChecksOnlyEntriesFromEarlierRuns) {
  // In mode 2 the start of this run is the dividing line: an entry last checked before run_start_
  // is checked again, a later one is served as it is.
  mode_ = 2;
  RouteWithEtag(origin_, "/old.html", "from before", "\"old\"");
  // Stored and last checked before this run started.
  StoreEntry(origin_.Url("/old.html"), "from before", {{"ETag", "\"old\""}}, run_start_ - 3600);
  auto checked = Get(origin_.Url("/old.html"));
  ASSERT_TRUE(checked);
  EXPECT_EQ(HeaderOf(*checked, "X-Cache"), "REVALIDATED");
  EXPECT_EQ(checked->body(), "from before");
  ASSERT_EQ(origin_.Requests().size(), 1u);
  EXPECT_EQ(origin_.Requests()[0].Header("If-None-Match"), "\"old\"");

  // Checked now, so from here on it is served without asking.
  auto served = Get(origin_.Url("/old.html"));
  ASSERT_TRUE(served);
  EXPECT_EQ(HeaderOf(*served, "X-Cache"), "HIT");
  // Still one request: the 304 must have moved the entry's time of checking into this run, or this
  // visit would have asked again.
  EXPECT_EQ(origin_.Requests().size(), 1u);
}

TEST_F(ProxyTest, OncePerSessionModeServesAnEntryOfThisRunEvenWhenStale) {
  mode_ = 2;
  // Stale at once by its max-age, but stored during this run, and mode 2 goes by the latter.
  StoreEntry(origin_.Url("/s.html"), "session", {{"Cache-Control", "max-age=0"}}, Now());
  auto r = Get(origin_.Url("/s.html"));
  ASSERT_TRUE(r);
  EXPECT_EQ(HeaderOf(*r, "X-Cache"), "HIT");
  EXPECT_EQ(origin_.Requests().size(), 0u);
}

TEST_F(ProxyTest, NeverModeServesOldStaleEntriesWithoutAsking) {
  mode_ = 0;
  // Both reasons to check are present, an entry a day older than the run and a max-age of 0, and
  // mode 0 heeds neither.
  StoreEntry(origin_.Url("/n.html"), "never", {{"Cache-Control", "max-age=0"}}, run_start_ - 86400);
  auto r = Get(origin_.Url("/n.html"));
  ASSERT_TRUE(r);
  EXPECT_EQ(HeaderOf(*r, "X-Cache"), "HIT");
  EXPECT_EQ(r->body(), "never");
  EXPECT_EQ(origin_.Requests().size(), 0u);
}

TEST_F(ProxyTest, AStoredPageStandsInWhenTheOriginFailsItsCheck) {
  mode_ = 3;
  boost::asio::io_context io;
  // Binding to port 0 lets the system pick a free port. Once the acceptor is closed nobody listens
  // there, so the proxy's connection fails.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The port has to be read before the close; a closed acceptor has no local endpoint to ask for.
  const std::string down = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  // Mode 3 forces a check of this entry although it is new, and that check is what fails.
  StoreEntry(down + "/kept.html", "kept", {{"ETag", "\"k\""}}, Now());
  auto r = Get(down + "/kept.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(r->body(), "kept");
  EXPECT_EQ(HeaderOf(*r, "X-Cache"), "STALE");

  // Not when the entry or the request forbids it.
  StoreEntry(down + "/strict.html", "strict", {{"Cache-Control", "must-revalidate"}}, Now());
  auto strict = Get(down + "/strict.html");
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->result_int(), 502);
  // The same entry was served as STALE just above; now the client's no-cache rules that out, so
  // the failure is reported as 502.
  auto reload = Get(down + "/kept.html", "Cache-Control: no-cache\r\n");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->result_int(), 502);

  // A server error while checking counts as a failure too.
  OriginResponse broken;
  broken.status = 503;
  broken.reason = "Service Unavailable";
  origin_.Route("/busy.html", broken);
  // Stored without ETag or Last-Modified: an entry with nothing to validate by can stand in as
  // well.
  StoreEntry(origin_.Url("/busy.html"), "held", {}, Now());
  auto busy = Get(origin_.Url("/busy.html"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->body(), "held");
  EXPECT_EQ(HeaderOf(*busy, "X-Cache"), "STALE");
}

TEST_F(ProxyTest, NoCacheOnRequestOrStoredResponseRevalidatesInEveryMode) {
  // The two modes that would serve an entry of this run without asking, so each check seen below
  // is caused by no-cache alone.
  for (int mode : {0, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    mode_ = mode;
    // The log is emptied for each mode, so that the count of three at the end holds for one round.
    origin_.ClearLog();
    RouteWithEtag(origin_, "/nc.html", "body", "\"t\"");
    StoreEntry(origin_.Url("/nc.html"), "body", {{"ETag", "\"t\""}}, Now());
    auto reload = Get(origin_.Url("/nc.html"), "Cache-Control: no-cache\r\n");
    ASSERT_TRUE(reload);
    EXPECT_EQ(HeaderOf(*reload, "X-Cache"), "REVALIDATED");
    auto pragma = Get(origin_.Url("/nc.html"), "Pragma: no-cache\r\n");
    ASSERT_TRUE(pragma);
    EXPECT_EQ(HeaderOf(*pragma, "X-Cache"), "REVALIDATED");

    // Now the stored answer carries the no-cache and the request is a plain one.
    StoreEntry(origin_.Url("/nc.html"), "body", {{"ETag", "\"t\""}, {"Cache-Control", "no-cache"}}, Now());
    auto marked = Get(origin_.Url("/nc.html"));
    ASSERT_TRUE(marked);
    EXPECT_EQ(HeaderOf(*marked, "X-Cache"), "REVALIDATED");
    EXPECT_EQ(origin_.Requests().size(), 3u);
  }
}

TEST_F(ProxyTest, VaryMismatchIsAMissAndMatchIsAHit) {
  const std::string url = origin_.Url("/v.html");
  // The last argument holds the request fields the entry was stored for. The name is in lower case
  // here and not in the request below, so the match must ignore case.
  StoreEntry(url, "english", {{"Vary", "Accept-Language"}}, Now(), {{"accept-language", "en"}});
  origin_.Route("/v.html", Page("deutsch", {{"Vary", "Accept-Language"}}));
  auto same = Get(url, "Accept-Language: en\r\n");
  ASSERT_TRUE(same);
  EXPECT_EQ(HeaderOf(*same, "X-Cache"), "HIT");
  EXPECT_EQ(same->body(), "english");
  auto other = Get(url, "Accept-Language: de\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(HeaderOf(*other, "X-Cache"), "MISS");
  EXPECT_EQ(other->body(), "deutsch");
  // Only the request for German reached the origin; the English one was met by the stored copy.
  EXPECT_EQ(origin_.Hits("/v.html"), 1u);
}

TEST_F(ProxyTest, AgeHeaderCountsTheTimeInTheStore) {
  // The answer was already 30 seconds old on arrival and has been in the store for 100, so its Age
  // is at least 130.
  StoreEntry(origin_.Url("/age.html"), "aged", {{"Age", "30"}}, Now() - 100);
  mode_ = 0;
  auto r = Get(origin_.Url("/age.html"));
  ASSERT_TRUE(r);
  const long age = std::stol(HeaderOf(*r, "Age"));
  EXPECT_GE(age, 130);
  // The upper bound leaves ten minutes for a slow machine and still catches an age counted from a
  // wrong starting point.
  EXPECT_LT(age, 130 + 600);
}

TEST_F(ProxyTest, OnlyIfCachedIs504WhenAbsentAndServedWhenPresent) {
  origin_.Route("/o.html", Page("origin"));
  auto absent = Get(origin_.Url("/o.html"), "Cache-Control: only-if-cached\r\n");
  ASSERT_TRUE(absent);
  // The origin has this page, but the client has forbidden asking for it, so a missing entry ends
  // in 504.
  EXPECT_EQ(absent->result_int(), 504);
  EXPECT_EQ(origin_.Requests().size(), 0u);

  mode_ = 3;  // even a mode that would ask the origin does not here
  StoreEntry(origin_.Url("/o.html"), "stored", {}, Now());
  auto present = Get(origin_.Url("/o.html"), "Cache-Control: only-if-cached\r\n");
  ASSERT_TRUE(present);
  EXPECT_EQ(present->result_int(), 200);
  EXPECT_EQ(present->body(), "stored");
  EXPECT_EQ(origin_.Requests().size(), 0u);
}

TEST_F(ProxyTest, RequestsWithAuthorizationNeverMeetTheStore) {
  const std::string url = origin_.Url("/private.html");
  // A request without Authorization could be given this copy; the one below must not be.
  StoreEntry(url, "shared copy", {}, Now());
  origin_.Route("/private.html", Page("for alice only", {{"Cache-Control", "public, max-age=600"}}));
  auto r = Get(url, "Authorization: Basic YWxpY2U6c2VjcmV0\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "for alice only");
  EXPECT_EQ(HeaderOf(*r, "X-Cache"), "MISS");
  EXPECT_EQ(origin_.Requests().at(0).Header("Authorization"), "Basic YWxpY2U6c2VjcmV0");
  // Not stored either, even though the answer says public.
  EXPECT_EQ(StoredBody(url), "shared copy");
  // With the old entry gone, the next request also shows that the answer is not stored as a new
  // entry, not merely that it replaces none.
  ASSERT_TRUE(store_->Remove(url));
  ASSERT_TRUE(Get(url, "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"));
  EXPECT_FALSE(store_->Contains(url));
}

TEST_F(ProxyTest, PrivateAndNoStoreAnswersAreNotStored) {
  const std::pair<const char*, const char*> cases[] = {
      {"/p.html", "private, max-age=600"}, {"/ns.html", "no-store"}, {"/both.html", "no-store, private"}};
  for (const auto& [path, cache_control] : cases) {
    SCOPED_TRACE(path);
    origin_.Route(path, Page("personal", {{"Cache-Control", cache_control}}));
    // One visit could not tell: had the first answer been stored, the second would be a HIT and
    // the origin would count one request.
    for (int visit = 0; visit < 2; ++visit) {
      auto r = Get(origin_.Url(path));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body(), "personal");
      EXPECT_EQ(HeaderOf(*r, "X-Cache"), "MISS");
    }
    EXPECT_FALSE(store_->Contains(origin_.Url(path)));
    EXPECT_EQ(origin_.Hits(path), 2u);
  }
}

TEST_F(ProxyTest, OtherMethodsAreForwardedWithTheirBodyAndNeverStored) {
  // The origin sends back the method and body it received, so the client's answer shows what was
  // forwarded. The max-age would invite storing if the method did not rule it out.
  origin_.SetFallback([](const OriginRequest& request) -> std::optional<OriginResponse> {
    OriginResponse r;
    r.body = request.method + ":" + request.body;
    r.headers = {{"Cache-Control", "max-age=600"}};
    return r;
  });
  const std::string url = origin_.Url("/form");
  ProxyClient client(proxy_->port());
  client.Send(ProxyRequest("POST", url, "Content-Type: text/plain\r\nContent-Length: 11\r\n") +
              "hello=world");
  auto post = client.Read();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body(), "POST:hello=world");
  // Sent on the same connection as the POST. The chunks of 3 and 2 bytes make up abcde, and the
  // chunk of size 0 ends the body.
  client.Send(ProxyRequest("PUT", url, "Transfer-Encoding: chunked\r\n") +
              "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto put = client.Read();
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body(), "PUT:abcde");
  EXPECT_FALSE(store_->Contains(url));
  ASSERT_EQ(origin_.Requests().size(), 2u);
  EXPECT_EQ(origin_.Requests()[0].method, "POST");
  // The origin sees an origin-form target, our Via and no hop-by-hop fields.
  EXPECT_EQ(origin_.Requests()[0].target, "/form");
  EXPECT_NE(origin_.Requests()[0].Header("Via").find("velonix"), std::string::npos);
}

TEST_F(ProxyTest, HopByHopFieldsAreNotForwarded) {
  // The origin's Connection field names X-Secret-Hop, which makes that field one for this hop
  // only; the proxy has to drop it from its answer.
  origin_.Route("/h.html", Page("h", {{"Connection", "X-Secret-Hop"}, {"X-Secret-Hop", "1"}}));
  auto r =
      Get(origin_.Url("/h.html"),
          "Connection: keep-alive, X-Client-Hop\r\nX-Client-Hop: 1\r\nProxy-Authorization: Basic eDp5\r\n"
          "Keep-Alive: timeout=5\r\n");
  ASSERT_TRUE(r);
  auto request = origin_.Requests().at(0);
  EXPECT_EQ(request.Header("X-Client-Hop"), "");
  EXPECT_EQ(request.Header("Proxy-Authorization"), "");
  EXPECT_EQ(request.Header("Keep-Alive"), "");
  EXPECT_EQ(HeaderOf(*r, "X-Secret-Hop"), "");
}

TEST_F(ProxyTest, TheOriginSeesTheTargetsHostNotTheClaimedOne) {
  origin_.Route("/host.html", Page("by target"));
  ProxyClient client(proxy_->port());
  // Written out by hand so that the target and the Host field name different hosts.
  client.Send("GET " + origin_.Url("/host.html") + " HTTP/1.1\r\nHost: victim.example\r\n\r\n");
  auto r = client.Read();
  ASSERT_TRUE(r);
  ASSERT_EQ(origin_.Requests().size(), 1u);
  // The answer belongs to the URL in the target, so the origin must be asked under that host.
  EXPECT_EQ(origin_.Requests()[0].Header("Host"), origin_.HostPort());
}

TEST_F(ProxyTest, HeadIsAnsweredFromTheStoreWithoutABody) {
  StoreEntry(origin_.Url("/head.html"), "twelve bytes", {}, Now());
  ProxyClient client(proxy_->port());
  client.Send(ProxyRequest("HEAD", origin_.Url("/head.html")));
  auto head = client.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(HeaderOf(*head, "Content-Length"), "12");
  EXPECT_EQ(HeaderOf(*head, "X-Cache"), "HIT");
  // The connection stays in step: the next answer is a whole one.
  client.Send(ProxyRequest("GET", origin_.Url("/head.html")));
  auto get = client.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body(), "twelve bytes");
}

TEST_F(ProxyTest, ClientsOwnCurrentCopyGets304FromTheStore) {
  // If-None-Match compares weakly: W/"7" and "7" count as the same tag, while "8" below does not
  // and brings the whole body.
  StoreEntry(origin_.Url("/c.html"), "cached", {{"ETag", "W/\"7\""}}, Now());
  auto r = Get(origin_.Url("/c.html"), "If-None-Match: \"7\"\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 304);
  EXPECT_EQ(r->body(), "");
  auto other = Get(origin_.Url("/c.html"), "If-None-Match: \"8\"\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->result_int(), 200);
  EXPECT_EQ(other->body(), "cached");
  EXPECT_EQ(origin_.Requests().size(), 0u);
}

TEST_F(ProxyTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  OriginResponse slow = Page("first, slowly");
  // The delay gives the later answers time to be ready first; they still have to wait for their
  // turn.
  slow.delay = 300ms;
  origin_.Route("/1.html", slow);
  origin_.Route("/2.html", Page("second"));
  StoreEntry(origin_.Url("/3.html"), "third, stored", {}, Now());
  ProxyClient client(proxy_->port());
  // All three go out before any answer is read, and the last one, being in the store, is the
  // quickest to answer.
  client.Send(ProxyRequest("GET", origin_.Url("/1.html")) + ProxyRequest("GET", origin_.Url("/2.html")) +
              ProxyRequest("GET", origin_.Url("/3.html")));
  const char* expected[] = {"first, slowly", "second", "third, stored"};
  for (const char* body : expected) {
    auto r = client.Read();
    ASSERT_TRUE(r) << "no answer for " << body;
    EXPECT_EQ(r->body(), body);
  }
  // Still open for more.
  client.Send(ProxyRequest("GET", origin_.Url("/2.html")));
  auto again = client.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(HeaderOf(*again, "X-Cache"), "HIT");
}

TEST_F(ProxyTest, UnframedAndChunkedOriginBodiesAreRelayedChunkedAndStored) {
  OriginResponse unframed = Page(std::string(100000, 'u'));
  // Without a length or chunks only the end of the connection marks the end of this body.
  unframed.send_content_length = false;
  origin_.Route("/unframed.html", unframed);
  OriginResponse chunked = Page(std::string(70000, 'c'));
  chunked.chunked = true;
  chunked.chunk_size = 1000;
  origin_.Route("/chunked.html", chunked);
  ProxyClient client(proxy_->port());
  for (const char* path : {"/unframed.html", "/chunked.html"}) {
    // Both requests share one client connection. That works only if the proxy puts its own framing
    // on the first body instead of closing to end it.
    client.Send(ProxyRequest("GET", origin_.Url(path)));
    auto r = client.Read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(HeaderOf(*r, "Transfer-Encoding"), "chunked");
  }
  // The store must hold the bare body, without chunk sizes mixed into it.
  EXPECT_EQ(StoredBody(origin_.Url("/unframed.html")), std::string(100000, 'u'));
  EXPECT_EQ(StoredBody(origin_.Url("/chunked.html")), std::string(70000, 'c'));
}

TEST_F(ProxyTest, ABodyCutByTheOriginIsNeverStored) {
  OriginResponse cut = Page(std::string(200000, 'x'));
  cut.reset_after_headers = true;
  origin_.Route("/cut.html", cut);
  ProxyClient client(proxy_->port());
  client.Send(ProxyRequest("GET", origin_.Url("/cut.html")));
  // The client must see the answer as incomplete too; a neatly finished one would pass for the
  // whole page.
  EXPECT_FALSE(client.Read());
  EXPECT_FALSE(store_->Contains(origin_.Url("/cut.html")));
}

TEST_F(ProxyTest, ConcurrentMissesShareOneOriginRequest) {
  OriginResponse slow = Page("shared");
  slow.delay = 500ms;
  origin_.Route("/shared.html", slow);
  ProxyClient first(proxy_->port());
  ProxyClient second(proxy_->port());
  first.Send(ProxyRequest("GET", origin_.Url("/shared.html")));
  // The second client may ask only when the first request is known to be at the origin; otherwise
  // either could come first and the check for HIT would be a matter of luck.
  ASSERT_TRUE(WaitUntil([&] { return origin_.Requests().size() == 1; }));
  second.Send(ProxyRequest("GET", origin_.Url("/shared.html")));
  auto a = first.Read();
  auto b = second.Read();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->body(), "shared");
  EXPECT_EQ(b->body(), "shared");
  // The second request waited for the first one's answer to be stored and was then served from
  // there.
  EXPECT_EQ(HeaderOf(*b, "X-Cache"), "HIT");
  EXPECT_EQ(origin_.Hits("/shared.html"), 1u);
}

TEST_F(ProxyTest, AWaiterGoesToTheOriginItselfWhenTheAnswerIsNotStorable) {
  OriginResponse slow = Page("personal", {{"Cache-Control", "private"}});
  slow.delay = 300ms;
  origin_.Route("/mine.html", slow);
  ProxyClient first(proxy_->port());
  ProxyClient second(proxy_->port());
  first.Send(ProxyRequest("GET", origin_.Url("/mine.html")));
  ASSERT_TRUE(WaitUntil([&] { return origin_.Requests().size() == 1; }));
  second.Send(ProxyRequest("GET", origin_.Url("/mine.html")));
  auto a = first.Read();
  auto b = second.Read();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body(), "personal");
  // A private answer cannot be shared through the store, so the waiting client's request makes its
  // own trip.
  EXPECT_EQ(origin_.Hits("/mine.html"), 2u);
}

// The worker splits a URL as the engine does and asks for the same target the
// browser would; the proxy then finds the page under the browser's URL.
TEST_F(ProxyTest, AWorkersPageIsAHitForTheBrowserWhateverItsSlashes) {
  // Paths with slashes that tidying up would fold together, in front, in the middle and in the
  // query.
  for (const std::string path : {"//b", "/a//c.html", "//", "/d/?q=//"}) {
    origin_.Route(path, Page("page " + path, {{"Cache-Control", "max-age=600"}}));
    const std::string url = origin_.Url(path);
    BeastInternetOptions direct;
    direct.proxy = "";
    direct.no_proxy = "";
    BeastInternet worker(store_.get(), direct);
    auto session = worker.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
    auto connection = worker.InternetConnect(session, origin_.HostPort(), INTERNET_DEFAULT_HTTP_PORT,
                                             INTERNET_SERVICE_HTTP);
    auto request = worker.HttpOpenRequest(connection, "GET", GetUrlFileName(url), "*/*");
    ASSERT_TRUE(request && worker.HttpSendRequest(request)) << path;
    char chunk[256];
    std::uint32_t read = 0;
    // The bytes are thrown away, but reading goes on until none come, so the whole page has passed
    // through the worker before its handles are closed.
    while (worker.InternetReadFile(request, chunk, sizeof chunk, &read) && read > 0) {
    }
    worker.InternetCloseHandle(request);
    worker.InternetCloseHandle(connection);
    worker.InternetCloseHandle(session);
    EXPECT_EQ(origin_.Hits(path), 1u) << "the worker asked for another target than " << path;
    // The key is the URL unchanged; if double slashes were folded here, two different pages could
    // share an entry.
    EXPECT_EQ(StoreKeyForUrl(url), url);

    auto r = Get(url);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body(), "page " + path);
    EXPECT_EQ(HeaderOf(*r, "X-Cache"), "HIT") << path;
    // Still the worker's one request: the browser's added none.
    EXPECT_EQ(origin_.Hits(path), 1u) << path;
  }
}

}  // namespace
}  // namespace velonix::testing

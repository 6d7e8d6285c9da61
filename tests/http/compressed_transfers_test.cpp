// Compressed transfers end to end over real HTTP on loopback: a worker asks
// the test origin for gzip, br and zstd through the Beast client, the store
// keeps what came, the proxy serves it as stored to a client that takes the
// coding and decoded to one that does not, and the page's links are read
// from its decoded text.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/http/beast_internet.h"
#include "platform/http/content_coding.h"
#include "platform/page_scopes.h"
#include "platform/proxy/caching_proxy.h"
#include "platform/store/cache_store.h"
#include "platform/store/http_cache_rules.h"
#include "prefetch/thread_status.h"
#include "proxy/proxy_test_client.h"
#include "support/origin_server.h"
#include "support/temp_folder.h"
#include "tests/core/engine_fixture.h"

namespace velonix::testing {
namespace {

BeastInternetOptions Direct() {
  BeastInternetOptions options;
  options.proxy = "";
  options.no_proxy = "";
  return options;
}

// Words, so that a page compresses as real text does.
std::string Prose(std::size_t n) {
  static const char* const kWords[] = {"module ",  "function ", "returns ", "the ",    "value ", "of ",
                                       "library ", "index ",    "string ",  "object ", "\n"};
  std::string text;
  for (std::size_t i = 0; text.size() < n; ++i) text += kWords[(i * 7 + i / 11) % 11];
  text.resize(n);
  return text;
}

std::string Page(const std::string& reference, std::size_t filler, bool reference_last = false) {
  const std::string link = "<img SRC=\"" + reference + "\">";
  return "<html><body>" + (reference_last ? "" : link) + "<pre>" + Prose(filler) + "</pre>" +
         (reference_last ? link : "") + "</body></html>";
}

OriginResponse Cacheable(std::string body, HeaderList headers = {}) {
  OriginResponse response;
  response.body = std::move(body);
  response.headers = {{"Cache-Control", "max-age=3600"}};
  for (auto& field : headers) response.headers.push_back(std::move(field));
  return response;
}

std::string HeaderOf(const ProxyResponse& r, const std::string& name) {
  auto it = r.find(name);
  return it == r.end() ? std::string() : std::string(it->value());
}

class CompressedTransfers : public ::testing::Test {
 protected:
  // Destroyed in reverse: the proxy and the workers go before the client, the
  // store and the origin.
  TempFolder folder{"velonix-coding"};
  OriginServer origin;
  CacheStore store{folder.path()};
  BeastInternet net{&store, Direct()};
  CapturingErrorSink errors;
  PageScopes scopes;
  VelonixModule module;
  std::unique_ptr<CachingProxy> proxy;

  CompressedTransfers() {
    module.Internet = &net;
    // The origin's page, as the proxy served it to the browser.
    module.PageScopeRecord = &scopes;
    scopes.Record(origin.Url("/"), AddressScope::Loopback);
    module.Errors = &errors;
    module.Types.SetTextFile("htm,html,shtml,asp,hts,htx");
    module.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
    module.InternetHandle = net.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
    module.CreateWorkerSlots();
    module.Slots.SetThreadCount(1);
    Slot().ThreadMaxByteFile = 100000;  // the shipped limit
    CachingProxyOptions options;
    options.listen_host = "127.0.0.1";
    options.listen_port = 0;
    options.upstream_from_environment = false;
    options.sync_mode = [] { return 0; };  // what the store holds is served without asking
    proxy = std::make_unique<CachingProxy>(store, options);
    const auto started = proxy->Start();
    EXPECT_TRUE(started.ok) << started.message;
  }

  ThreadClass& Slot() { return *module.Slots.WorkerSlot(1); }

  // One worker run on url, found on a page of the origin; what it said on stderr.
  std::string Prefetch(const std::string& url) {
    ::testing::internal::CaptureStderr();
    module.Slots.AssignSlot(1, url, origin.Url("/"));
    Slot().ThreadUrl.set(url);
    Slot().ThreadStatus.set(kThreadStart);
    module.Slots.MainThreadFunction(Slot());
    return ::testing::internal::GetCapturedStderr();
  }

  std::set<std::string> Registered() {
    std::lock_guard lock(module.Critical);
    const auto urls = module.Register.Registered();
    return {urls.begin(), urls.end()};
  }

  std::string StoredBody(const std::string& url) {
    auto reader = store.Open(url);
    if (!reader) return "<absent>";
    std::string body;
    char chunk[16384];
    while (std::size_t n = reader->Read(chunk, sizeof chunk)) body.append(chunk, n);
    return body;
  }
  std::string StoredCoding(const std::string& url) {
    auto reader = store.Open(url);
    return reader ? ContentCodingOf(reader->info().headers) : "<absent>";
  }

  // A browser's GET through the proxy; nullopt when the answer was cut.
  std::optional<ProxyResponse> Browse(const std::string& url, const std::string& accept_encoding) {
    ProxyClient client(proxy->port());
    client.Send(ProxyRequest("GET", url, "Accept-Encoding: " + accept_encoding + "\r\n"));
    return client.Read(false, std::chrono::seconds(30));
  }
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(CompressedTransfers, EachCodingIsStoredServedAndParsedAsItShouldBe) {
  const std::string html = Page("ref.gif", 30000);
  const std::string bomb = EncodeBody("gzip", std::string((std::size_t{65} << 20), '\0'));
  ASSERT_LT(bomb.size(), 100000u);  // under the limit on the wire
  enum class Served { kAsStored, kDecoded, kFromOrigin, kCut };
  struct Row {
    const char* name;
    OriginResponse page;
    const char* accept;      // the Accept-Encoding of a client that takes the coding
    const char* stored;      // the coding the worker's run stored, nullptr: nothing stored
    bool parsed;             // the page's reference was read from it and fetched
    Served taker;            // what that client is served
    Served other;            // and one that takes no coding (after the taker)
    std::string taker_body;  // the bytes the taker gets
  };
  auto encoded = [&](std::vector<std::string> codings) {
    OriginResponse r = Cacheable(html);
    r.codings = std::move(codings);
    return r;
  };
  const std::vector<Row> rows = {
      {"gzip", encoded({"gzip", "br", "zstd"}), "gzip, deflate, br, zstd", "gzip", true, Served::kAsStored,
       Served::kDecoded, EncodeBody("gzip", html)},
      {"br", encoded({"br", "gzip"}), "br", "br", true, Served::kAsStored, Served::kDecoded,
       EncodeBody("br", html)},
      {"zstd", encoded({"zstd"}), "gzip, zstd", "zstd", true, Served::kAsStored, Served::kDecoded,
       EncodeBody("zstd", html)},
      {"identity", encoded({}), "gzip, br", "", true, Served::kAsStored, Served::kAsStored, html},
      // A coding the worker did not ask for: no text to read, nothing stored.
      // The browser's own miss is stored as it comes and serves only a
      // client that takes it.
      {"unknown", Cacheable("squashed " + html, {{"Content-Encoding", "x-squash"}}), "x-squash", nullptr,
       false, Served::kFromOrigin, Served::kFromOrigin, "squashed " + html},
      // Says gzip, is not: a failed transfer. Stored from the browser's miss
      // as it came, it never reaches a client as if it were text.
      {"lying", Cacheable(html, {{"Content-Encoding", "gzip"}}), "gzip", nullptr, false, Served::kFromOrigin,
       Served::kCut, html},
      // 65 MB of zeros in 64 KB: past the worker's cap (64 x 100000) and the
      // proxy's (64 MB).
      {"bomb", Cacheable(bomb, {{"Content-Encoding", "gzip"}}), "gzip", nullptr, false, Served::kFromOrigin,
       Served::kCut, bomb},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = std::string("/") + row.name;
    const std::string url = origin.Url(dir + "/page.htm");
    origin.Route(dir + "/page.htm", row.page);
    origin.Route(dir + "/ref.gif", Cacheable("GIF89a"));

    const std::string said = Prefetch(url);
    const auto requests = origin.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().Header("Accept-Encoding"), "gzip, br, zstd");
    if (row.stored) {
      EXPECT_EQ(StoredCoding(url), row.stored);
      EXPECT_TRUE(StoredBody(url) == row.taker_body) << StoredBody(url).size() << " bytes stored";
      EXPECT_EQ(Count(said, "not prefetching"), 0u) << said;
    } else {
      EXPECT_FALSE(store.Contains(url));
      // One line says why, naming the page.
      EXPECT_EQ(Count(said, "not prefetching " + url), 1u) << said;
    }
    EXPECT_EQ(origin.Hits(dir + "/ref.gif"), row.parsed ? 1u : 0u);
    EXPECT_EQ(Registered().count(url), row.parsed ? 1u : 0u);

    const auto check = [&](Served served, const std::string& accept, const std::string& expected_body,
                           const char* who) {
      SCOPED_TRACE(who);
      const std::size_t hits_before = origin.Hits(dir + "/page.htm");
      ::testing::internal::CaptureStderr();
      const auto answer = Browse(url, accept);
      const std::string proxy_said = ::testing::internal::GetCapturedStderr();
      if (served == Served::kCut) {
        EXPECT_FALSE(answer.has_value());
        EXPECT_EQ(Count(proxy_said, "is not gzip") + Count(proxy_said, "decodes past"), 1u) << proxy_said;
        // What does not decode is not kept to be tried again.
        EXPECT_FALSE(store.Contains(url));
        return;
      }
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result_int(), 200);
      EXPECT_TRUE(answer->body() == expected_body) << answer->body().size() << " bytes";
      EXPECT_EQ(HeaderOf(*answer, "X-Cache"), served == Served::kFromOrigin ? "MISS" : "HIT");
      EXPECT_EQ(origin.Hits(dir + "/page.htm"), hits_before + (served == Served::kFromOrigin ? 1u : 0u));
      if (served == Served::kDecoded) {
        EXPECT_EQ(HeaderOf(*answer, "Content-Encoding"), "");
        EXPECT_EQ(HeaderOf(*answer, "Transfer-Encoding"), "chunked");
      }
    };
    check(row.taker, row.accept, row.taker_body, "a client that takes the coding");
    check(row.other, "identity", row.other == Served::kFromOrigin ? row.taker_body : html,
          "a client that takes none");
  }
}

TEST_F(CompressedTransfers, TheSizeLimitCountsTheBytesOnTheWire) {
  Slot().ThreadMaxByteFile = 100000;
  // 150 KB of text, its reference at the very end: over the limit as text,
  // far under it gzipped.
  const std::string html = Page("last.gif", 150000, true);
  ASSERT_GT(html.size(), 100000u);
  OriginResponse gzipped = Cacheable(html);
  gzipped.codings = {"gzip"};
  ASSERT_LT(EncodeBody("gzip", html).size(), 100000u);
  origin.Route("/z/page.htm", gzipped);
  origin.Route("/z/last.gif", Cacheable("GIF89a"));
  // The same text with no coding is over the limit by its length.
  origin.Route("/plain/page.htm", Cacheable(html));
  origin.Route("/plain/last.gif", Cacheable("GIF89a"));
  // Sent in pieces with no length, so that only the count can stop it.
  OriginResponse chunked = gzipped;
  chunked.chunked = true;
  chunked.chunk_size = 4096;
  origin.Route("/chunked/page.htm", chunked);
  origin.Route("/chunked/last.gif", Cacheable("GIF89a"));
  // Noise does not compress: gzipped it is still over the limit.
  std::string noise;
  for (std::uint32_t x = 1; noise.size() < 150000; x = x * 1103515245u + 12345u)
    noise += static_cast<char>(x >> 23);
  OriginResponse loud = Cacheable("<html>" + noise + "<img SRC=\"last.gif\"></html>");
  loud.codings = {"gzip"};
  loud.chunked = true;
  origin.Route("/noise/page.htm", loud);
  origin.Route("/noise/last.gif", Cacheable("GIF89a"));

  struct Row {
    const char* dir;
    bool stored;
    bool whole_text;  // the reference at the end was read
  };
  const std::vector<Row> rows = {
      {"/z", true, true},
      {"/chunked", true, true},
      {"/plain", false, false},
      {"/noise", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dir);
    const std::string url = origin.Url(std::string(row.dir) + "/page.htm");
    Prefetch(url);
    EXPECT_EQ(store.Contains(url), row.stored);
    EXPECT_EQ(origin.Hits(std::string(row.dir) + "/last.gif"), row.whole_text ? 1u : 0u);
    if (row.stored) {
      EXPECT_EQ(DecodeWhole("gzip", StoredBody(url), kMaxDecodedBody).text, html);
    }
  }
}

TEST_F(CompressedTransfers, VaryIsMatchedByWhatTheClientAccepts) {
  const std::string html = Page("ref.gif", 20000);
  OriginResponse page = Cacheable(html);
  page.codings = {"gzip", "br"};
  origin.Route("/v/page.htm", page);
  origin.Route("/v/ref.gif", Cacheable("GIF89a"));
  const std::string url = origin.Url("/v/page.htm");
  Prefetch(url);
  ASSERT_EQ(StoredCoding(url), "gzip");
  {
    auto entry = store.Open(url);
    ASSERT_TRUE(entry);
    EXPECT_EQ(HeaderValue(entry->info().headers, "Vary"), "Accept-Encoding");
    EXPECT_EQ(entry->info().vary_request, (HeaderList{{"accept-encoding", "gzip, br, zstd"}}));
  }
  struct Row {
    const char* who;
    const char* accept_encoding;
    bool as_stored;
  };
  // None of these says what the worker said; every one is a hit.
  const std::vector<Row> rows = {
      {"Chromium", "gzip, deflate, br, zstd", true},
      {"Firefox", "gzip, deflate, br", true},
      {"a client with weights", "br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      {"a client of brotli only", "br", false},
      {"a client of no coding", "identity", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.who);
    const auto answer = Browse(url, row.accept_encoding);
    ASSERT_TRUE(answer);
    EXPECT_EQ(HeaderOf(*answer, "X-Cache"), "HIT");
    EXPECT_EQ(HeaderOf(*answer, "Content-Encoding"), row.as_stored ? "gzip" : "");
    EXPECT_TRUE(answer->body() == (row.as_stored ? EncodeBody("gzip", html) : html));
  }
  EXPECT_EQ(origin.Hits("/v/page.htm"), 1u);
}

}  // namespace
}  // namespace velonix::testing

// The proxy and content codings: a browser's miss goes out with its own
// Accept-Encoding and is stored as it comes; a stored body in a coding the
// client does not take is served decoded, framed and validated as a
// representation of its own.
#include <gtest/gtest.h>

#include "platform/http/content_coding.h"
#include "platform/store/http_cache_rules.h"
#include "proxy/proxy_fixture.h"

namespace velonix::testing {
namespace {

const std::string kText = "<html>" + std::string(5000, 'x') + "</html>";

TEST_F(ProxyTest, ABrowsersMissKeepsItsAcceptEncodingAndIsStoredAsItComes) {
  OriginResponse page;
  page.body = kText;
  page.headers = {{"Cache-Control", "max-age=600"}, {"ETag", "\"v1\""}};
  page.codings = {"br", "gzip"};
  origin_.Route("/p.html", page);
  const std::string url = origin_.Url("/p.html");
  auto miss = Get(url, "Accept-Encoding: gzip, deflate, br, zstd\r\n");
  ASSERT_TRUE(miss);
  EXPECT_EQ(HeaderOf(*miss, "X-Cache"), "MISS");
  ASSERT_EQ(origin_.Requests().size(), 1u);
  EXPECT_EQ(origin_.Requests()[0].Header("Accept-Encoding"), "gzip, deflate, br, zstd");
  EXPECT_EQ(HeaderOf(*miss, "Content-Encoding"), "br");
  EXPECT_TRUE(miss->body() == EncodeBody("br", kText));
  // Stored as it came: the origin's bytes, its coding, the browser's header
  // as the value Vary names.
  EXPECT_TRUE(StoredBody(url) == EncodeBody("br", kText));
  auto entry = store_->Open(url);
  ASSERT_TRUE(entry);
  EXPECT_EQ(ContentCodingOf(entry->info().headers), "br");
  EXPECT_EQ(entry->info().vary_request, (HeaderList{{"accept-encoding", "gzip, deflate, br, zstd"}}));
}

TEST_F(ProxyTest, ADecodedAnswerIsFramedAndValidatedAsARepresentationOfItsOwn) {
  const std::string url = origin_.Url("/d.html");
  StoreEntry(url, EncodeBody("gzip", kText),
             {{"Content-Type", "text/html"},
              {"Content-Encoding", "gzip"},
              {"ETag", "\"abc\""},
              {"Cache-Control", "max-age=600"},
              {"Vary", "Accept-Encoding"}},
             Now(), {{"accept-encoding", "gzip, br, zstd"}});

  // HTTP/1.1: chunked, no length, no coding, a weak ETag.
  auto decoded = Get(url, "Accept-Encoding: identity\r\n");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(HeaderOf(*decoded, "X-Cache"), "HIT");
  EXPECT_EQ(decoded->body(), kText);
  EXPECT_EQ(HeaderOf(*decoded, "Content-Encoding"), "");
  EXPECT_EQ(HeaderOf(*decoded, "Content-Length"), "");
  EXPECT_EQ(HeaderOf(*decoded, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(HeaderOf(*decoded, "ETag"), "W/\"abc\"");
  EXPECT_EQ(HeaderOf(*decoded, "Vary"), "Accept-Encoding");
  EXPECT_EQ(HeaderOf(*decoded, "Content-Type"), "text/html");

  // Kept alive: a second request on the connection is answered too.
  {
    ProxyClient client(proxy_->port());
    client.Send(ProxyRequest("GET", url, "Accept-Encoding: identity\r\n") +
                ProxyRequest("GET", url, "Accept-Encoding: gzip\r\n"));
    auto first = client.Read();
    auto second = client.Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body(), kText);
    EXPECT_EQ(HeaderOf(*second, "Content-Encoding"), "gzip");
    EXPECT_TRUE(second->body() == EncodeBody("gzip", kText));
  }

  // HTTP/1.0: no chunks; the end of the body is the end of the connection.
  {
    ProxyClient client(proxy_->port());
    client.Send("GET " + url + " HTTP/1.0\r\nAccept-Encoding: identity\r\n\r\n");
    auto old = client.Read();
    ASSERT_TRUE(old);
    EXPECT_EQ(old->body(), kText);
    EXPECT_EQ(HeaderOf(*old, "Transfer-Encoding"), "");
    EXPECT_EQ(HeaderOf(*old, "Content-Length"), "");
    EXPECT_FALSE(old->keep_alive());
  }

  // HEAD: the head a GET would have, no body.
  auto head = Fetch("HEAD", url, "Accept-Encoding: identity\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(HeaderOf(*head, "Content-Encoding"), "");
  EXPECT_EQ(HeaderOf(*head, "Content-Length"), "");

  // The weak validator the client was given gets a 304.
  auto revalidated = Get(url, "Accept-Encoding: identity\r\nIf-None-Match: W/\"abc\"\r\n");
  ASSERT_TRUE(revalidated);
  EXPECT_EQ(revalidated->result_int(), 304);
  EXPECT_EQ(HeaderOf(*revalidated, "ETag"), "W/\"abc\"");
  EXPECT_EQ(origin_.Requests().size(), 0u);
}

TEST_F(ProxyTest, AnEntryInACodingThatCannotBeDecodedAsksTheOriginForAClientThatDoesNotTakeIt) {
  const std::string url = origin_.Url("/s.html");
  StoreEntry(url, "squashed", {{"Content-Encoding", "x-squash"}, {"Cache-Control", "max-age=600"}}, Now());
  OriginResponse plain;
  plain.body = "plain";
  plain.headers = {{"Cache-Control", "max-age=600"}};
  origin_.Route("/s.html", plain);

  auto taker = Get(url, "Accept-Encoding: x-squash\r\n");
  ASSERT_TRUE(taker);
  EXPECT_EQ(HeaderOf(*taker, "X-Cache"), "HIT");
  EXPECT_EQ(taker->body(), "squashed");
  auto other = Get(url, "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(HeaderOf(*other, "X-Cache"), "MISS");
  EXPECT_EQ(other->body(), "plain");
  EXPECT_EQ(origin_.Hits("/s.html"), 1u);
}

}  // namespace
}  // namespace velonix::testing

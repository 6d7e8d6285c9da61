// The proxy's reading of request targets, CONNECT authorities and the
// same-origin URLs a response names, on tables of cases.
#include "platform/proxy/request_target.h"

#include <gtest/gtest.h>

namespace velonix::testing {
namespace {

TEST(RequestTargetTest, AbsoluteHttpTargetsAndTheirKeys) {
  struct Case {
    const char* target;
    const char* key;  // nullptr: refused
    const char* path;
  };
  const Case cases[] = {
      {"http://Example.COM/a?b=1", "http://example.com/a?b=1", "/a?b=1"},
      {"HTTP://example.com:80/", "http://example.com/", "/"},
      {"http://example.com:8080", "http://example.com:8080/", "/"},
      {"http://example.com?q", "http://example.com/?q", "/?q"},
      {"http://example.com/p#frag", "http://example.com/p", "/p"},
      {"http://[::1]:8137/x", "http://[::1]:8137/x", "/x"},
      {"http://h//b", "http://h//b", "//b"},
      {"https://example.com/", nullptr, nullptr},
      {"/origin/form", nullptr, nullptr},
      {"http://", nullptr, nullptr},
      {"http://user@host/", nullptr, nullptr},
      {"http://host:0/", nullptr, nullptr},
      {"http://host:65536/", nullptr, nullptr},
      {"http://::1/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseHttpTarget(c.target);
    ASSERT_EQ(parsed.has_value(), c.key != nullptr) << c.target;
    if (!parsed) continue;
    EXPECT_EQ(parsed->key, c.key) << c.target;
    EXPECT_EQ(parsed->path, c.path) << c.target;
  }
}

TEST(RequestTargetTest, ConnectNeedsHostAndPort) {
  EXPECT_EQ(ParseConnectTarget("example.com:443")->port, 443);
  EXPECT_EQ(ParseConnectTarget("[::1]:443")->host, "::1");
  for (const char* bad : {"example.com", "", ":443", "example.com:0", "a b:443", "example.com:99999"})
    EXPECT_FALSE(ParseConnectTarget(bad)) << bad;
}

TEST(RequestTargetTest, SameOriginKeysOfLocations) {
  const auto target = ParseHttpTarget("http://shop.test:8080/cart/item.html?id=3");
  ASSERT_TRUE(target);
  struct Case {
    const char* reference;
    const char* key;  // nullptr: another origin or nothing
  };
  const Case cases[] = {
      {"/cart/list.html", "http://shop.test:8080/cart/list.html"},
      {"list.html", "http://shop.test:8080/cart/list.html"},
      {"list.html#top", "http://shop.test:8080/cart/list.html"},
      {"http://SHOP.test:8080/x", "http://shop.test:8080/x"},
      {"//shop.test:8080/y", "http://shop.test:8080/y"},
      {"http://shop.test/x", nullptr},
      {"http://other.test:8080/x", nullptr},
      {"//other.test:8080/y", nullptr},
      {"https://shop.test:8080/x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto key = SameOriginKey(*target, c.reference);
    ASSERT_EQ(key.has_value(), c.key != nullptr) << c.reference;
    if (!key) continue;
    EXPECT_EQ(*key, c.key) << c.reference;
  }
}

}  // namespace
}  // namespace velonix::testing

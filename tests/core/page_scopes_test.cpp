// The record of where the browser's pages came from: the key a URL is kept
// under, the most restrictive scope winning, and the bound a hostile page
// cannot push past.
#include "platform/page_scopes.h"

#include <gtest/gtest.h>

#include <string>

namespace velonix::testing {
namespace {

using enum AddressScope;

TEST(PageScopes, AUrlIsKeptWithoutLoginDefaultPortQueryOrFragment) {
  struct Case {
    const char* url;
    const char* key;
  };
  constexpr Case kCases[] = {
      {"http://srv/index.htm", "http://srv/index.htm"},
      {"HTTP://User:Pw@SRV:80/Index.htm?q=1#top", "http://srv/Index.htm"},
      {"https://srv:443", "https://srv/"},
      {"https://srv:80/a", "https://srv:80/a"},
      {"http://[::1]:8080/admin#x", "http://[::1]:8080/admin"},
      {"http://srv?q", "http://srv/"},
      {"file:///home/user/a.htm", ""},
      {"about:blank", ""},
      {"ftp://srv/a", ""},
      {"http://bad host/", ""},
      {"http://srv:99999/", ""},
      {"http:///nohost", ""},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(PageScopes::KeyOf(c.url), c.key) << c.url;
  EXPECT_EQ(PageScopes::KeyOf("http://srv/" + std::string(PageScopes::kMaxKeyLength, 'a')), "");
}

TEST(PageScopes, APageWithoutARecordIsPublicAndOncePublicStaysPublic) {
  PageScopes scopes;
  EXPECT_EQ(scopes.Find("http://intranet/"), std::nullopt);
  EXPECT_EQ(scopes.ScopeOfPage("http://intranet/"), Public);
  scopes.Record("http://intranet/a.htm?x", Private);
  EXPECT_EQ(scopes.ScopeOfPage("http://INTRANET:80/a.htm#y"), Private);
  scopes.Record("http://intranet/a.htm", Loopback);
  EXPECT_EQ(scopes.ScopeOfPage("http://intranet/a.htm"), Private);
  scopes.Record("http://intranet/a.htm?other", Public);
  scopes.Record("http://intranet/a.htm", Private);
  EXPECT_EQ(scopes.ScopeOfPage("http://intranet/a.htm"), Public);
  scopes.Record("about:blank", Loopback);
  EXPECT_EQ(scopes.Size(), 1u);
  EXPECT_EQ(MostRestrictive(Loopback, Private), Loopback);
  EXPECT_EQ(MostRestrictive(Private, Public), Public);
  EXPECT_EQ(MostRestrictive(Public, LinkLocal), Public);
}

TEST(PageScopes, ManyUrlsPushOutTheOldestAndNeverPassTheBound) {
  PageScopes scopes;
  scopes.Record("http://intranet/kept.htm", Private);
  scopes.Record("http://intranet/old.htm", Private);
  for (std::size_t i = 0; i < PageScopes::kMaxEntries + 10; ++i) {
    // A page seen again is the newest.
    if (i % 1000 == 0) scopes.Record("http://intranet/kept.htm", Private);
    scopes.Record("http://evil.example/" + std::to_string(i), Public);
  }
  EXPECT_EQ(scopes.Size(), PageScopes::kMaxEntries);
  EXPECT_EQ(scopes.Find("http://intranet/old.htm"), std::nullopt);
  EXPECT_EQ(scopes.ScopeOfPage("http://intranet/old.htm"), Public);
  EXPECT_EQ(scopes.Find("http://intranet/kept.htm"), Private);
}

}  // namespace
}  // namespace velonix::testing

// Hosts the user keeps out of the store: their answers pass through the proxy
// but are never stored, and what was stored before is not served for them.
// Other hosts are stored as ever.
#include <gtest/gtest.h>

#include "proxy/proxy_fixture.h"
#include "settings/store_settings.h"
#include "support/test_pages.h"

namespace velonix::testing {
namespace {

class KeptOutProxyTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    excluded_.Set(ParseHostList("localhost").hosts);
    CachingProxyOptions options;
    options.keep_out_of_store = [this](std::string_view host) { return excluded_.ExcludesHost(host); };
    StartProxy(options);
  }
  // The same origin under the name kept out.
  std::string KeptOutUrl(const std::string& path) const {
    return "http://localhost:" + std::to_string(origin_.port()) + path;
  }

  ExcludedHosts excluded_;
};

TEST_F(KeptOutProxyTest, AHostKeptOutIsServedButNeverStored) {
  origin_.Route("/a.html", HtmlPage("alpha"));
  for (int visit = 1; visit <= 2; ++visit) {
    SCOPED_TRACE(visit);
    auto r = Get(KeptOutUrl("/a.html"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_EQ(r->body(), "alpha");
    EXPECT_NE(HeaderOf(*r, "X-Cache"), "HIT");
  }
  EXPECT_EQ(origin_.Hits("/a.html"), 2u);
  EXPECT_EQ(StoredBody(KeptOutUrl("/a.html")), "<absent>");
  EXPECT_EQ(store_->SizeOnDisk(), 0u);
}

TEST_F(KeptOutProxyTest, WhatWasStoredBeforeIsNotServedForIt) {
  origin_.Route("/old.gif", HtmlPage("fresh"));
  StoreEntry(KeptOutUrl("/old.gif"), "stored", {{"Content-Type", "image/gif"}}, Now());
  auto r = Get(KeptOutUrl("/old.gif"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "fresh");
  EXPECT_EQ(origin_.Hits("/old.gif"), 1u);
}

TEST_F(KeptOutProxyTest, OtherHostsAreStoredAsEver) {
  origin_.Route("/b.html", HtmlPage("beta"));
  ASSERT_TRUE(Get(origin_.Url("/b.html")));
  auto second = Get(origin_.Url("/b.html"));
  ASSERT_TRUE(second);
  EXPECT_EQ(HeaderOf(*second, "X-Cache"), "HIT");
  EXPECT_EQ(origin_.Hits("/b.html"), 1u);
  // Kept out while the proxy runs: from the next request on.
  excluded_.Set(ParseHostList("127.0.0.1").hosts);
  auto third = Get(origin_.Url("/b.html"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body(), "beta");
  EXPECT_EQ(origin_.Hits("/b.html"), 2u);
}

}  // namespace
}  // namespace velonix::testing

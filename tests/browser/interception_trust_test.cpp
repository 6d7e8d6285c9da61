// Which key Chromium must be told to trust for the interception certificates:
// a real headless Chromium loads an https page from 127.0.0.1 served with a
// certificate the authority minted, with --ignore-certificate-errors-spki-list
// naming the leaf key, the authority's key, or nothing.
#include <gtest/gtest.h>

#include "platform/tls/certificate_authority.h"
#include "support/chromium.h"
#include "support/origin_server.h"
#include "support/temp_folder.h"
#include "support/watchdog.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;

enum class Listed { kLeafKey, kAuthorityKey, kNothing };

struct TrustCase {
  const char* name;
  Listed listed;
  bool loads;
};

class InterceptionTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(InterceptionTrust, ChromiumAcceptsOnlyWhatItWasToldToTrust) {
  VELONIX_REQUIRE_CHROMIUM();
  Watchdog watchdog(120, "an interception trust test");
  TempFolder folder("velonix-trust");
  tls::CertificateAuthority ca(folder.path() / "interception");
  OriginServer origin(OriginTls{{}, {}, ca.ServerContext("127.0.0.1")});
  OriginResponse page;
  page.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}};
  page.body = "<title>trusted</title><p>intercepted</p>";
  origin.Route("/page", page);

  ChromiumOptions options;
  if (GetParam().listed == Listed::kLeafKey) {
    options.extra_args.push_back("--ignore-certificate-errors-spki-list=" + ca.SpkiSha256Base64());
  } else if (GetParam().listed == Listed::kAuthorityKey) {
    options.extra_args.push_back("--ignore-certificate-errors-spki-list=" + ca.AuthoritySpkiSha256Base64());
  }
  HeadlessChromium chromium(options);
  std::string tab = chromium.OpenTab(origin.Url("/page"));
  ASSERT_TRUE(
      HeadlessChromium::WaitFor([&] { return origin.FullHandshakes() + origin.FailedHandshakes() > 0; }, 30s))
      << "the browser never reached the origin";
  if (GetParam().loads) {
    ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return origin.Hits("/page") > 0; }, 30s));
    ASSERT_TRUE(chromium.WaitForLoad(tab));
    EXPECT_EQ(chromium.Evaluate(tab, "document.title"), "\"trusted\"");
  } else {
    ASSERT_TRUE(chromium.WaitForLoad(tab));
    EXPECT_EQ(origin.Hits("/page"), 0u) << "the browser sent a request over a connection it should refuse";
    EXPECT_NE(chromium.Evaluate(tab, "document.title"), "\"trusted\"");
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, InterceptionTrust,
                         ::testing::Values(TrustCase{"LeafKey", Listed::kLeafKey, true},
                                           TrustCase{"AuthorityKey", Listed::kAuthorityKey, true},
                                           TrustCase{"Nothing", Listed::kNothing, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velonix::testing

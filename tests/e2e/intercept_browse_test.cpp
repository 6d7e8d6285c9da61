// https through the intercepting proxy with a real browser: headless Chromium
// started with the launcher's flags (its own profile, Velonix's proxy, the key
// of the minted certificates to trust) opens https pages of a loopback origin.
// A page the store holds comes without the origin; an origin whose
// certificate fails its check gives the browser an error, never the page.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/launch/browser_launcher.h"
#include "platform/proxy/caching_proxy.h"
#include "platform/store/cache_store.h"
#include "platform/tls/certificate_authority.h"
#include "support/chromium.h"
#include "support/origin_server.h"
#include "support/temp_folder.h"
#include "support/test_pages.h"
#include "support/test_pki.h"
#include "support/watchdog.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;

OriginResponse Html(const std::string& body) { return HtmlPage(body, "max-age=600"); }

TEST(InterceptBrowseTest, HttpsPagesComeFromTheStoreAndBadCertificatesGiveAnError) {
  VELONIX_REQUIRE_CHROMIUM();
  Watchdog watchdog(240, "Chromium through the intercepting proxy");
  TestPki pki;
  // The proxy checks origins against the test CA, as it would the system store.
  ScopedEnv trust("SSL_CERT_FILE", pki.CaFile().c_str());
  TempFolder folder("velonix-e2e-https");
  CacheStore store(folder.path() / "store");
  auto authority = std::make_shared<tls::CertificateAuthority>(folder.path() / "interception");
  CachingProxyOptions proxy_options;
  proxy_options.listen_port = 0;
  proxy_options.upstream_from_environment = false;
  proxy_options.sync_mode = [] { return 2; };
  proxy_options.connect_any_port = true;
  proxy_options.intercept_authority = authority;
  CachingProxy proxy(store, proxy_options);
  const auto started = proxy.Start();
  ASSERT_TRUE(started.ok) << started.message;
  ASSERT_TRUE(proxy.Intercepting()) << proxy.InterceptionProblem();

  OriginServer origin(OriginTls{pki.Good().cert, pki.Good().key, nullptr});
  OriginResponse no_icon;
  no_icon.status = 404;
  no_icon.reason = "Not Found";
  origin.Route("/favicon.ico", no_icon);
  origin.Route("/index.html", Html("<html><head><title>Secure start</title></head><body>"
                                   "<a id=next href=\"/next.html\">next</a></body></html>"));
  origin.Route("/next.html", Html("<html><head><title>From the origin</title></head></html>"));
  OriginServer expired(OriginTls{pki.Expired().cert, pki.Expired().key, nullptr});
  expired.Route("/favicon.ico", no_icon);
  expired.Route("/page.html", Html("<html><head><title>Secret page</title></head></html>"));

  // What a worker would have prefetched for the link.
  CacheEntryInfo info;
  info.url = "https://" + origin.HostPort() + "/next.html";
  info.status = 200;
  info.reason = "OK";
  info.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=600"}};
  info.request_time = info.response_time = info.validated_time =
      static_cast<std::int64_t>(std::time(nullptr));
  const std::string prefetched = "<html><head><title>From the store</title></head></html>";
  auto writer = store.Begin(info);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Append(prefetched.data(), prefetched.size()));
  ASSERT_TRUE(writer->Commit());

  // The launcher's own flags; the test browser brings its own profile folder.
  BrowserLaunchOptions launch;
  launch.proxy_port = proxy.port();
  launch.trusted_spki = authority->SpkiSha256Base64();
  launch.profile_dir = folder.path() / "unused-profile";
  ChromiumOptions browser_options;
  bool spki_listed = false;
  for (const std::string& arg : BrowserArguments(launch, false)) {
    for (const char* wanted :
         {"--proxy-server=", "--proxy-bypass-list=", "--ignore-certificate-errors-spki-list="})
      if (arg.rfind(wanted, 0) == 0) browser_options.extra_args.push_back(arg);
    if (arg == "--ignore-certificate-errors-spki-list=" + authority->SpkiSha256Base64()) spki_listed = true;
  }
  ASSERT_TRUE(spki_listed) << "the launcher does not tell the browser which key to trust";
  HeadlessChromium chromium(browser_options);

  // A miss, fetched over verified TLS.
  const std::string tab = chromium.OpenTab(origin.Url("/index.html"));
  ASSERT_TRUE(chromium.WaitForLoad(tab));
  EXPECT_EQ(chromium.Evaluate(tab, "document.title"), "\"Secure start\"");
  EXPECT_EQ(origin.Hits("/index.html"), 1u);
  EXPECT_GE(proxy.Stats().intercepted, 1u);
  EXPECT_GE(proxy.Stats().stored, 1u);

  // The link whose page the store holds: no origin request.
  chromium.Evaluate(tab, "document.getElementById('next').click(), 1");
  ASSERT_TRUE(HeadlessChromium::WaitFor(
      [&] { return chromium.Evaluate(tab, "document.title") == "\"From the store\""; }, 30s))
      << chromium.Evaluate(tab, "document.title");
  EXPECT_EQ(origin.Hits("/next.html"), 0u) << "a stored https page went to the origin";
  EXPECT_GE(proxy.Stats().hits, 1u);

  // A certificate that fails its check: an error for the browser, not the page.
  chromium.Navigate(tab, expired.Url("/page.html"));
  ASSERT_TRUE(HeadlessChromium::WaitFor(
      [&] {
        return chromium.Evaluate(tab, "document.body ? document.body.innerText : ''").find("certificate") !=
               std::string::npos;
      },
      30s))
      << chromium.Evaluate(tab, "document.body ? document.body.innerText : ''");
  EXPECT_NE(chromium.Evaluate(tab, "document.body.innerText").find("certificate has expired"),
            std::string::npos);
  EXPECT_NE(chromium.Evaluate(tab, "document.title"), "\"Secret page\"");
  EXPECT_EQ(expired.Hits("/page.html"), 0u);
}

}  // namespace
}  // namespace velonix::testing

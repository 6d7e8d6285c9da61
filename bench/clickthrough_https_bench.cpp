// Click-through time in headless Chromium to a linked https page of 20 KB with
// 5 images, from a loopback https origin that adds 100 ms to every response:
//   (a) straight to the origin (cold browser cache, no proxy);
//   (b) through the intercepting proxy with the page and its images in the
//       store (filled beforehand through the proxy by another browser; cold
//       browser cache);
//   (c) the browser's own warm cache (second visit, no proxy).
// The browsers trust the origin's certificate and the proxy's minted ones
// through --ignore-certificate-errors-spki-list, as the launched browser does;
// the proxy verifies the origin against a test CA (SSL_CERT_FILE). The time is
// the page's own navigation timing (loadEventEnd), the median of the rounds,
// each on pages of its own.
//
//   build/clickthrough_https_bench [rounds=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clickthrough_pages.h"
#include "platform/proxy/caching_proxy.h"
#include "platform/store/cache_store.h"
#include "platform/tls/certificate_authority.h"
#include "support/chromium.h"
#include "support/origin_server.h"
#include "support/test_pki.h"

using velonix::testing::HeadlessChromium;
using velonix::testing::OriginResponse;
using velonix::testing::OriginServer;

using velonix::bench::AddPage;
using velonix::bench::ClickThrough;
using velonix::bench::Median;
using velonix::bench::PagePath;

namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::int64_t run_start = static_cast<std::int64_t>(std::time(nullptr));
  if (!HeadlessChromium::Available()) {
    std::fprintf(stderr, "Chromium is not installed\n");
    return 1;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "velonix-click-https-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path folder = pattern;

  std::vector<double> direct, proxied, warm;
  std::size_t origin_requests = 0;
  velonix::CachingProxyStats stats;
  try {
    velonix::testing::TestPki pki;
    velonix::testing::ScopedEnv trust("SSL_CERT_FILE", pki.CaFile().c_str());
    OriginServer origin(velonix::testing::OriginTls{pki.Good().cert, pki.Good().key, nullptr});
    origin.SetExtraDelay(std::chrono::milliseconds(100));
    OriginResponse none;
    none.status = 404;
    none.reason = "Not Found";
    origin.Route("/favicon.ico", none);
    OriginResponse away;
    away.body = "<html><title>away</title></html>";
    away.headers = {{"Content-Type", "text/html"}};
    origin.Route("/away.html", away);
    for (int r = 0; r < rounds; ++r) {
      AddPage(origin, "direct", r);
      AddPage(origin, "proxied", r);
    }
    {
      velonix::testing::ChromiumOptions direct_options;
      direct_options.extra_args = {"--ignore-certificate-errors-spki-list=" +
                                   velonix::testing::SpkiOfPem(ReadText(pki.Good().cert))};
      HeadlessChromium browser(direct_options);
      const std::string tab = browser.OpenTab("about:blank");
      for (int r = 0; r < rounds; ++r) {
        direct.push_back(ClickThrough(browser, tab, origin.Url(PagePath("direct", r))));
        ClickThrough(browser, tab, origin.Url("/away.html"));
        warm.push_back(ClickThrough(browser, tab, origin.Url(PagePath("direct", r))));
      }
    }

    velonix::CacheStore store(folder / "store");
    auto authority = std::make_shared<velonix::tls::CertificateAuthority>(folder / "interception");
    velonix::CachingProxyOptions options;
    options.listen_port = 0;
    options.upstream_from_environment = false;
    options.sync_mode = [] { return 2; };
    options.run_start_time = run_start;
    options.connect_any_port = true;
    options.intercept_authority = authority;
    velonix::CachingProxy proxy(store, options);
    if (auto started = proxy.Start(); !started) throw std::runtime_error(started.message);
    if (!proxy.Intercepting()) throw std::runtime_error(proxy.InterceptionProblem());
    velonix::testing::ChromiumOptions browser_options;
    browser_options.extra_args = {"--proxy-server=http://127.0.0.1:" + std::to_string(proxy.port()),
                                  "--proxy-bypass-list=<-loopback>",
                                  "--ignore-certificate-errors-spki-list=" + authority->SpkiSha256Base64()};
    {
      // Fills the store, as the workers would have.
      HeadlessChromium filler(browser_options);
      const std::string tab = filler.OpenTab("about:blank");
      for (int r = 0; r < rounds; ++r) ClickThrough(filler, tab, origin.Url(PagePath("proxied", r)));
    }
    for (int r = 0; r < rounds; ++r) {
      if (!store.Contains("https://" + origin.HostPort() + PagePath("proxied", r)))
        throw std::runtime_error("the store did not fill for round " + std::to_string(r));
    }
    HeadlessChromium browser(browser_options);
    const std::string tab = browser.OpenTab("about:blank");
    origin.ClearLog();
    const auto before = proxy.Stats();
    for (int r = 0; r < rounds; ++r) {
      proxied.push_back(ClickThrough(browser, tab, origin.Url(PagePath("proxied", r))));
      if (std::getenv("BENCH_DEBUG"))
        std::fprintf(stderr, "%s\n",
                     browser
                         .Evaluate(tab,
                                   "JSON.stringify(performance.getEntries().map(e => [e.name.slice(-12), "
                                   "Math.round(e.startTime), Math.round(e.connectStart), "
                                   "Math.round(e.secureConnectionStart), Math.round(e.connectEnd), "
                                   "Math.round(e.requestStart), Math.round(e.responseStart), "
                                   "Math.round(e.responseEnd)]))")
                         .c_str());
    }
    for (const auto& q : origin.Requests())
      if (q.target.find("proxied") != std::string::npos) ++origin_requests;
    stats = proxy.Stats();
    stats.hits -= before.hits;
    stats.intercepted -= before.intercepted;
    proxy.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "clickthrough_https_bench: %s\n", e.what());
    std::filesystem::remove_all(folder);
    return 1;
  }
  std::printf(
      "https click-through to a 20 KB page with 5 images, origin +100 ms per response, %d rounds (median)\n",
      rounds);
  std::printf("  (a) straight to the origin:            %7.1f ms\n", Median(direct));
  std::printf(
      "  (b) intercepted, page in the store:    %7.1f ms  (proxy hits %llu, TLS ended %llu, origin "
      "requests %zu)\n",
      Median(proxied), static_cast<unsigned long long>(stats.hits),
      static_cast<unsigned long long>(stats.intercepted), origin_requests);
  std::printf("  (c) the browser's warm cache:          %7.1f ms\n", Median(warm));
  std::printf("  (a)/(b) = %.1f  (goal >= 5)\n", Median(direct) / Median(proxied));
  std::printf("  (b)/(c) = %.2f  (goal <= 1.5)\n", Median(proxied) / Median(warm));
  std::filesystem::remove_all(folder);
  return 0;
}

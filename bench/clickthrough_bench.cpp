// Click-through time in headless Chromium to a linked page of 20 KB with 5
// images, from an origin that adds 100 ms to every response:
//   (a) straight to the origin (cold browser cache, no proxy);
//   (b) through the caching proxy after the workers' client prefetched the
//       page and its images into the store (cold browser cache);
//   (c) the browser's own warm cache (second visit, no proxy).
// The time is the page's own navigation timing (loadEventEnd), the median of
// several rounds, each on pages of its own.
//
//   build/clickthrough_bench [rounds=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "clickthrough_pages.h"
#include "platform/http/beast_internet.h"
#include "platform/proxy/caching_proxy.h"
#include "platform/store/cache_store.h"
#include "support/chromium.h"
#include "support/origin_server.h"

using velonix::testing::HeadlessChromium;
using velonix::testing::OriginResponse;
using velonix::testing::OriginServer;

using velonix::bench::AddPage;
using velonix::bench::ClickThrough;
using velonix::bench::ImagePath;
using velonix::bench::Median;
using velonix::bench::PagePath;

namespace {

// What a worker does: one GET through the internet layer into the store.
void Prefetch(velonix::BeastInternet& internet, const std::string& server, const std::string& path) {
  auto session = internet.InternetOpen("velonix", velonix::INTERNET_OPEN_TYPE_PRECONFIG, 0);
  auto connection = internet.InternetConnect(session, server, velonix::INTERNET_DEFAULT_HTTP_PORT,
                                             velonix::INTERNET_SERVICE_HTTP);
  auto request = internet.HttpOpenRequest(connection, "GET", path.substr(1), "*/*");
  if (request && internet.HttpSendRequest(request)) {
    char chunk[4096];
    std::uint32_t read = 0;
    while (internet.InternetReadFile(request, chunk, sizeof chunk, &read) && read > 0) {
    }
  }
  internet.InternetCloseHandle(connection);
  internet.InternetCloseHandle(request);
  internet.InternetCloseHandle(session);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::int64_t run_start = static_cast<std::int64_t>(std::time(nullptr));
  if (!HeadlessChromium::Available()) {
    std::fprintf(stderr, "Chromium is not installed\n");
    return 1;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "velonix-click-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path folder = pattern;

  OriginServer origin;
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
  std::vector<double> direct, proxied, warm;
  try {
    {
      HeadlessChromium browser;
      const std::string tab = browser.OpenTab("about:blank");
      for (int r = 0; r < rounds; ++r) {
        direct.push_back(ClickThrough(browser, tab, origin.Url(PagePath("direct", r))));
        ClickThrough(browser, tab, origin.Url("/away.html"));
        warm.push_back(ClickThrough(browser, tab, origin.Url(PagePath("direct", r))));
      }
    }
    velonix::CacheStore store(folder / "store");
    velonix::BeastInternetOptions internet_options;
    internet_options.proxy = "";
    velonix::BeastInternet internet(&store, internet_options);
    for (int r = 0; r < rounds; ++r) {
      Prefetch(internet, origin.HostPort(), PagePath("proxied", r));
      for (int i = 0; i < 5; ++i) Prefetch(internet, origin.HostPort(), ImagePath("proxied", r, i));
      if (std::getenv("BENCH_DEBUG"))
        std::fprintf(stderr, "stored page %d image %d\n", store.Contains(origin.Url(PagePath("proxied", r))),
                     store.Contains(origin.Url(ImagePath("proxied", r, 0))));
    }
    velonix::CachingProxyOptions options;
    options.listen_port = 0;
    options.upstream_from_environment = false;
    options.sync_mode = [] { return 2; };
    // This run began before the prefetch, as the program's proxy starts before its workers.
    options.run_start_time = run_start;
    velonix::CachingProxy proxy(store, options);
    if (auto started = proxy.Start(); !started) throw std::runtime_error(started.message);
    velonix::testing::ChromiumOptions browser_options;
    browser_options.extra_args = {"--proxy-server=http://127.0.0.1:" + std::to_string(proxy.port()),
                                  "--proxy-bypass-list=<-loopback>"};
    HeadlessChromium browser(browser_options);
    const std::string tab = browser.OpenTab("about:blank");
    origin.ClearLog();
    for (int r = 0; r < rounds; ++r)
      proxied.push_back(ClickThrough(browser, tab, origin.Url(PagePath("proxied", r))));
    std::size_t origin_requests = 0;
    for (const auto& q : origin.Requests())
      if (q.target.find("proxied") != std::string::npos) {
        ++origin_requests;
        if (std::getenv("BENCH_DEBUG")) {
          std::fprintf(stderr, "%s %s\n", q.method.c_str(), q.target.c_str());
          for (const auto& [n, v] : q.headers) std::fprintf(stderr, "   %s: %s\n", n.c_str(), v.c_str());
        }
      }
    const auto stats = proxy.Stats();
    std::printf(
        "click-through to a 20 KB page with 5 images, origin +100 ms per response, %d rounds (median)\n",
        rounds);
    std::printf("  (a) straight to the origin:        %7.1f ms\n", Median(direct));
    std::printf("  (b) through the proxy, prefetched: %7.1f ms  (proxy hits %llu, origin requests %zu)\n",
                Median(proxied), static_cast<unsigned long long>(stats.hits), origin_requests);
    std::printf("  (c) the browser's warm cache:      %7.1f ms\n", Median(warm));
    std::printf("  (a)/(b) = %.1f  (goal >= 5)\n", Median(direct) / Median(proxied));
    std::printf("  (b)/(c) = %.2f  (goal <= 1.5)\n", Median(proxied) / Median(warm));
    proxy.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "clickthrough_bench: %s\n", e.what());
    std::filesystem::remove_all(folder);
    return 1;
  }
  std::filesystem::remove_all(folder);
  return 0;
}

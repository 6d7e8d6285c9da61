// How soon the DevTools layer's snapshot shows a page that a tab navigated
// to: ten tabs open in a headless Chromium, one of them navigates back and
// forth between two pages of 200 links. Measured from the moment the
// navigation is sent (so the figure includes the commit and the load from
// the local origin) to the first published snapshot whose window shows the
// new page with all its links. Goal: median within 50 ms.
//
//   watch_latency_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/devtools/cdp_connection.h"
#include "platform/devtools/devtools_browser.h"
#include "support/chromium.h"
#include "support/origin_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velonix::testing::OriginResponse;

OriginResponse Html(const std::string& body) {
  OriginResponse response;
  response.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}};
  response.body = body;
  return response;
}

std::string Page(const std::string& name, int links) {
  std::string page = "<title>" + name + "</title>";
  for (int i = 0; i < links; ++i) page += "<a href='/" + name + "/l" + std::to_string(i) + ".html'>l</a>";
  return page;
}

// The snapshot's window of that target shows `url` with `links` links.
bool Shows(const velonix::devtools::BrowserSnapshot& snapshot, const std::string& id, const std::string& url,
           std::size_t links) {
  for (const auto& window : snapshot.windows) {
    if (window->id != id || !window->document) continue;
    const auto& data = *window->document->data;
    return data.url == url && data.links.size() == links;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  if (runs <= 0) {
    std::fprintf(stderr, "usage: watch_latency_bench [runs > 0]\n");
    return 2;
  }
  if (!velonix::testing::HeadlessChromium::Available()) {
    std::fprintf(stderr, "watch_latency_bench: Chromium is not installed\n");
    return 2;
  }
  constexpr int kLinks = 200;
  velonix::testing::OriginServer origin;
  for (int t = 0; t < 10; ++t) origin.Route("/tab" + std::to_string(t) + ".html", Html(Page("tab", kLinks)));
  origin.Route("/a.html", Html(Page("a", kLinks)));
  origin.Route("/b.html", Html(Page("b", kLinks)));

  velonix::testing::HeadlessChromium chromium;
  for (int t = 0; t < 9; ++t) chromium.OpenTab(origin.Url("/tab" + std::to_string(t) + ".html"));
  const std::string id = chromium.OpenTab(origin.Url("/a.html"));
  velonix::devtools::DevToolsBrowser::Options options;
  options.endpoint = chromium.Endpoint();
  velonix::devtools::DevToolsBrowser browser(options);
  if (!velonix::testing::HeadlessChromium::WaitFor(
          [&] {
            const auto latest = browser.Latest();
            return latest && Shows(*latest, id, origin.Url("/a.html"), kLinks);
          },
          60s)) {
    std::fprintf(stderr, "watch_latency_bench: the tab was not read\n");
    return 1;
  }
  velonix::devtools::CdpConnection tab({"127.0.0.1", chromium.port()}, "/devtools/page/" + id);

  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    std::this_thread::sleep_for(300ms);  // let the layer settle
    const std::string url = origin.Url(run % 2 == 0 ? "/b.html" : "/a.html");
    const auto start = Clock::now();
    tab.Call("Page.navigate", {{"url", url}});
    bool seen = false;
    while (Clock::now() - start < 10s) {
      const auto latest = browser.Latest();
      if (latest && Shows(*latest, id, url, kLinks)) {
        seen = true;
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    if (!seen) {
      std::fprintf(stderr, "watch_latency_bench: the snapshot never showed %s\n", url.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    tab.TakeEvents();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("navigation to snapshot with links: %d runs, 10 tabs, %d links\n", runs, kLinks);
  std::printf("min %7.2f ms  median %7.2f ms  p90 %7.2f ms  max %7.2f ms\n", ms.front(), ms[ms.size() / 2],
              ms[ms.size() * 9 / 10], ms.back());
  const bool ok = ms[ms.size() / 2] <= 50.0;
  std::printf("goal (median within 50 ms): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}

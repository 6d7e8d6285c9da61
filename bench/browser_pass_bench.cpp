// Browser watch pass: the main thread's cost of one watch pass (OnTimerCache)
// over ten tabs open in a headless Chromium, read through the DevTools layer.
// Each tab shows a page of 200 links (half local, half remote) with a
// same-origin iframe of 50 more. Measured: a pass that finds the pages new and
// rebuilds the queue from them, and an unchanged pass. Also reported: how long
// the layer's reader thread takes for one round (off the main thread).
// Goal: median at most 5 ms with the rebuild, 1 ms unchanged.
//
//   browser_pass_bench [tabs] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/velonix_module.h"
#include "platform/devtools/devtools_browser.h"
#include "platform/fake/fake_views.h"
#include "support/chromium.h"
#include "support/origin_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velonix::testing::OriginResponse;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

OriginResponse Html(const std::string& body) {
  OriginResponse response;
  response.headers = {{"Content-Type", "text/html"}};
  response.body = body;
  return response;
}

double Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-46s min %7.3f ms  median %7.3f ms  max %7.3f ms\n", what, v.front(), v[v.size() / 2],
              v.back());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int tabs = argc > 1 ? std::atoi(argv[1]) : 10;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  if (tabs <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: browser_pass_bench [tabs > 0] [runs > 0]\n");
    return 2;
  }
  if (!velonix::testing::HeadlessChromium::Available()) {
    std::fprintf(stderr, "browser_pass_bench: Chromium is not installed\n");
    return 2;
  }

  velonix::testing::OriginServer origin;
  const std::string remote = "http://localhost:1/";
  for (int t = 0; t < tabs; ++t) {
    const std::string name = "/tab" + std::to_string(t);
    std::string page = "<title>Tab " + std::to_string(t) + "</title>";
    for (int i = 0; i < 200; ++i) {
      page += i % 2 == 0
                  ? "<a href='" + name + "/l" + std::to_string(i) + ".html'>l</a>"
                  : "<a href='" + remote + "t" + std::to_string(t) + "/r" + std::to_string(i) + ".gif'>r</a>";
    }
    page += "<iframe src='" + name + "/frame.html'></iframe>";
    std::string frame;
    for (int i = 0; i < 50; ++i) frame += "<a href='f" + std::to_string(i) + ".jpg'>f</a>";
    origin.Route(name + ".html", Html(page));
    origin.Route(name + "/frame.html", Html(frame));
  }

  velonix::testing::HeadlessChromium chromium;
  velonix::devtools::DevToolsBrowser::Options options;
  options.endpoint = chromium.Endpoint();
  velonix::devtools::DevToolsBrowser browser(options);
  for (int t = 0; t < tabs; ++t) chromium.OpenTab(origin.Url("/tab" + std::to_string(t) + ".html"));

  // Until the layer has read every tab complete with its frame.
  const auto ready = [&] {
    try {
      int loaded = 0;
      const long n = browser.Count();
      for (long i = 0; i < n; ++i) {
        const auto window = browser.Item(i);
        if (!window->LocationURL().starts_with("http")) continue;
        if (!window->Busy() && window->Document()->FramesLength() == 1) ++loaded;
      }
      return loaded == tabs;
    } catch (const velonix::PlatformError&) {
      return false;
    }
  };
  if (!velonix::testing::HeadlessChromium::WaitFor(ready, 60s)) {
    std::fprintf(stderr, "browser_pass_bench: the tabs did not load\n");
    return 1;
  }

  std::vector<double> changed_ms, unchanged_ms, round_ms;
  std::size_t snapshot_pages = 0, queued = 0;
  for (int run = 0; run < runs; ++run) {
    velonix::FakeUrlMenu menu;
    velonix::VelonixModule m;
    m.ShellWindowsObject = &browser;
    m.Menu = &menu;
    m.Types.SetTextFile("htm,html,shtml,asp,hts,htx");
    m.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
    m.Settings.FollowRemoteLinks = true;
    m.Settings.FirstFollowLocalLinks = true;
    browser.WaitForRound(5s);

    const auto start = Clock::now();
    m.OnTimerCache();
    changed_ms.push_back(Milliseconds(Clock::now() - start));
    snapshot_pages = m.PageSnapshot.size();
    queued = m.Queue.LinkUrls().size();

    const auto again = Clock::now();
    m.OnTimerCache();
    unchanged_ms.push_back(Milliseconds(Clock::now() - again));
    if (const auto latest = browser.Latest()) round_ms.push_back(latest->read_time.count() / 1000.0);
  }

  std::printf("browser watch pass: %d tabs, %d runs, %zu pages in the snapshot, %zu links queued\n", tabs,
              runs, snapshot_pages, queued);
  const double changed = Report("main thread: pass with queue rebuild", changed_ms);
  const double unchanged = Report("main thread: unchanged pass", unchanged_ms);
  Report("reader thread: one round over all tabs", round_ms);
  const bool ok = changed <= 5.0 && unchanged <= 1.0;
  std::printf("goal (median <= 5 ms with rebuild, <= 1 ms unchanged): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}

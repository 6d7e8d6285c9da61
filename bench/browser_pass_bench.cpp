// Browser watch pass: the main thread's cost of one watch pass (OnTimerCache)
// over ten tabs open in a headless Chromium, read through the DevTools layer.
// Each tab shows a page of 200 links (half local, half remote) with a
// same-origin iframe of 50 more. Measured: a pass that finds the pages new and
// rebuilds the queue from them, and an unchanged pass. Also reported: how long
// the layer's reader thread takes for one round (off the main thread).
// Goal: median at most 5 ms with the rebuild, 1 ms unchanged.
//
//   browser_pass_bench [tabs] [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/devtools/devtools_browser.h"
#include "support/chromium.h"
#include "watch_pass.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  int tabs = 0, runs = 0;
  if (!velonix::bench::ReadTabsAndRuns(argc, argv, "browser_pass_bench", tabs, runs)) return 2;
  if (!velonix::testing::HeadlessChromium::Available()) {
    std::fprintf(stderr, "browser_pass_bench: Chromium is not installed\n");
    return 2;
  }

  velonix::testing::OriginServer origin;
  velonix::bench::RouteTabPages(origin, tabs);
  velonix::testing::HeadlessChromium chromium;
  velonix::devtools::DevToolsBrowser::Options options;
  options.endpoint = chromium.Endpoint();
  velonix::devtools::DevToolsBrowser browser(options);
  for (int t = 0; t < tabs; ++t) chromium.OpenTab(origin.Url(velonix::bench::TabPath(t)));

  if (!velonix::testing::HeadlessChromium::WaitFor([&] { return velonix::bench::AllTabsRead(browser, tabs); },
                                                   60s)) {
    std::fprintf(stderr, "browser_pass_bench: the tabs did not load\n");
    return 1;
  }

  std::vector<double> round_ms;
  const auto times = velonix::bench::TimePasses(
      browser, runs, [&] { browser.WaitForRound(5s); },
      [&] {
        if (const auto latest = browser.Latest()) round_ms.push_back(latest->read_time.count() / 1000.0);
      });

  std::printf("browser watch pass: %d tabs, %d runs, %zu pages in the snapshot, %zu links queued\n", tabs,
              runs, times.snapshot_pages, times.queued);
  const bool met = velonix::bench::ReportPasses(times);
  velonix::bench::Report("reader thread: one round over all tabs", round_ms);
  return velonix::bench::ReportGoal(met);
}

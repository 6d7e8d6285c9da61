// What the two watch-pass benchmarks share (browser_pass_bench over
// DevTools, bidi_pass_bench over BiDi): the tabs' pages, the wait until the
// layer has read them all, and the timed passes of the main thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/velonix_module.h"
#include "platform/browser.h"
#include "platform/fake/fake_views.h"
#include "support/origin_server.h"

namespace velonix::bench {

using velonix::testing::OriginResponse;
using velonix::testing::OriginServer;

inline double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Prints the figures of `v` and returns its median.
inline double Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-46s min %7.3f ms  median %7.3f ms  max %7.3f ms\n", what, v.front(), v[v.size() / 2],
              v.back());
  return v[v.size() / 2];
}

// Reads "[tabs] [runs]" (10 and 50 when not given); false, after printing
// the usage, for anything else.
inline bool ReadTabsAndRuns(int argc, char** argv, const char* program, int& tabs, int& runs) {
  tabs = argc > 1 ? std::atoi(argv[1]) : 10;
  runs = argc > 2 ? std::atoi(argv[2]) : 50;
  if (tabs > 0 && runs > 0) return true;
  std::fprintf(stderr, "usage: %s [tabs > 0] [runs > 0]\n", program);
  return false;
}

inline std::string TabPath(int tab) { return "/tab" + std::to_string(tab) + ".html"; }

// Each tab shows a page of 200 links (half local, half remote) with a
// same-origin iframe of 50 more.
inline void RouteTabPages(OriginServer& origin, int tabs) {
  const auto html = [](const std::string& body) {
    OriginResponse response;
    response.headers = {{"Content-Type", "text/html"}};
    response.body = body;
    return response;
  };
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
    origin.Route(TabPath(t), html(page));
    origin.Route(name + "/frame.html", html(frame));
  }
}

// True when the layer has read every tab complete with its frame.
inline bool AllTabsRead(BrowserWindows& browser, int tabs) {
  try {
    int loaded = 0;
    const long n = browser.Count();
    for (long i = 0; i < n; ++i) {
      const auto window = browser.Item(i);
      if (!window->LocationURL().starts_with("http")) continue;
      if (!window->Busy() && window->Document()->FramesLength() == 1) ++loaded;
    }
    return loaded == tabs;
  } catch (const PlatformError&) {
    return false;
  }
}

struct PassTimes {
  std::vector<double> changed_ms, unchanged_ms;
  std::size_t snapshot_pages = 0, queued = 0;
};

// `runs` times, each after a round of the layer (`wait_round`): a pass that
// finds the pages new and rebuilds the queue from them, then an unchanged
// one; `after_each` runs after both.
inline PassTimes TimePasses(BrowserWindows& browser, int runs, const std::function<void()>& wait_round,
                            const std::function<void()>& after_each) {
  using Clock = std::chrono::steady_clock;
  PassTimes times;
  for (int run = 0; run < runs; ++run) {
    FakeUrlMenu menu;
    VelonixModule m;
    m.ShellWindowsObject = &browser;
    m.Menu = &menu;
    m.Types.SetTextFile("htm,html,shtml,asp,hts,htx");
    m.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
    m.Settings.FollowRemoteLinks = true;
    m.Settings.FirstFollowLocalLinks = true;
    wait_round();

    const auto start = Clock::now();
    m.OnTimerCache();
    times.changed_ms.push_back(Milliseconds(Clock::now() - start));
    times.snapshot_pages = m.PageSnapshot.size();
    times.queued = m.Queue.LinkUrls().size();

    const auto again = Clock::now();
    m.OnTimerCache();
    times.unchanged_ms.push_back(Milliseconds(Clock::now() - again));
    after_each();
  }
  return times;
}

// Prints the figures of both passes; true when their medians meet the goal.
inline bool ReportPasses(const PassTimes& times) {
  const double changed = Report("main thread: pass with queue rebuild", times.changed_ms);
  const double unchanged = Report("main thread: unchanged pass", times.unchanged_ms);
  return changed <= 5.0 && unchanged <= 1.0;
}

// Prints whether the goal was met; the exit code of the benchmark.
inline int ReportGoal(bool met) {
  std::printf("goal (median <= 5 ms with rebuild, <= 1 ms unchanged): %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}

}  // namespace velonix::bench

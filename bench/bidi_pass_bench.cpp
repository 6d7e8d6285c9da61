// Browser watch pass over WebDriver BiDi: the main thread's cost of one watch
// pass (OnTimerCache) over ten tabs open in a headless Firefox, read through
// the BiDi layer.
// Each tab shows a page of 200 links (half local, half remote) with a
// same-origin iframe of 50 more. Measured: a pass that finds the pages new and
// rebuilds the queue from them, and an unchanged pass. Also reported: how long
// the layer's reader thread takes for a round that reads nothing (no event
// came) and for one that reads every document again (the safety round, here
// every second), both off the main thread.
// Goal: median at most 5 ms with the rebuild, 1 ms unchanged.
//
//   bidi_pass_bench [tabs] [runs]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/velonix_module.h"
#include "platform/bidi/bidi_browser.h"
#include "platform/fake/fake_views.h"
#include "support/firefox.h"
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

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of every process in the browser's process group.
double GroupCpuSeconds(pid_t group) {
  double total = 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp != group) continue;
    unsigned long long skip = 0, utime = 0, stime = 0;
    for (int i = 0; i < 8; ++i) fields >> skip;
    fields >> utime >> stime;
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int tabs = argc > 1 ? std::atoi(argv[1]) : 10;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  if (tabs <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: bidi_pass_bench [tabs > 0] [runs > 0]\n");
    return 2;
  }
  if (!velonix::testing::HeadlessFirefox::Available()) {
    std::fprintf(stderr, "bidi_pass_bench: Firefox is not installed\n");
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

  velonix::testing::FirefoxOptions firefox_options;
  for (int t = 0; t < tabs; ++t)
    firefox_options.urls.push_back(origin.Url("/tab" + std::to_string(t) + ".html"));
  velonix::testing::HeadlessFirefox firefox(firefox_options);
  velonix::bidi::BidiBrowser::Options options;
  options.endpoint = firefox.Endpoint();
  options.safety_interval = 1s;
  auto browser = std::make_unique<velonix::bidi::BidiBrowser>(options);

  // Until the layer has read every tab complete with its frame.
  const auto ready = [&] {
    try {
      int loaded = 0;
      const long n = browser->Count();
      for (long i = 0; i < n; ++i) {
        const auto window = browser->Item(i);
        if (!window->LocationURL().starts_with("http")) continue;
        if (!window->Busy() && window->Document()->FramesLength() == 1) ++loaded;
      }
      return loaded == tabs;
    } catch (const velonix::PlatformError&) {
      return false;
    }
  };
  if (!velonix::testing::HeadlessFirefox::WaitFor(ready, 60s)) {
    std::fprintf(stderr, "bidi_pass_bench: the tabs did not load\n");
    return 1;
  }

  std::vector<double> changed_ms, unchanged_ms, idle_round_ms, full_round_ms;
  std::size_t snapshot_pages = 0, queued = 0;
  for (int run = 0; run < runs; ++run) {
    velonix::FakeUrlMenu menu;
    velonix::VelonixModule m;
    m.ShellWindowsObject = browser.get();
    m.Menu = &menu;
    m.Types.SetTextFile("htm,html,shtml,asp,hts,htx");
    m.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
    m.Settings.FollowRemoteLinks = true;
    m.Settings.FirstFollowLocalLinks = true;
    browser->WaitForRound(5s);

    const auto start = Clock::now();
    m.OnTimerCache();
    changed_ms.push_back(Milliseconds(Clock::now() - start));
    snapshot_pages = m.PageSnapshot.size();
    queued = m.Queue.LinkUrls().size();

    const auto again = Clock::now();
    m.OnTimerCache();
    unchanged_ms.push_back(Milliseconds(Clock::now() - again));
    if (const auto latest = browser->Latest()) {
      const double ms = latest->read_time.count() / 1000.0;
      if (latest->documents_read == 0) idle_round_ms.push_back(ms);
      if (latest->documents_read >= static_cast<std::size_t>(2 * tabs)) full_round_ms.push_back(ms);
    }
  }

  std::printf("BiDi watch pass (Firefox): %d tabs, %d runs, %zu pages in the snapshot, %zu links queued\n",
              tabs, runs, snapshot_pages, queued);
  const double changed = Report("main thread: pass with queue rebuild", changed_ms);
  const double unchanged = Report("main thread: unchanged pass", unchanged_ms);
  if (!idle_round_ms.empty()) Report("reader thread: round with nothing to read", idle_round_ms);
  if (!full_round_ms.empty()) Report("reader thread: round reading every document", full_round_ms);

  // Idle cost of the watching: 10 s of ten loaded tabs with the layer (its
  // safety round back at the program's 10 s), then 10 s without it.
  options.safety_interval = velonix::bidi::kSafetyInterval;
  browser = std::make_unique<velonix::bidi::BidiBrowser>(options);
  velonix::testing::HeadlessFirefox::WaitFor(ready, 60s);
  double own = ProcessCpuSeconds(), theirs = GroupCpuSeconds(firefox.pid());
  std::this_thread::sleep_for(10s);
  own = ProcessCpuSeconds() - own;
  theirs = GroupCpuSeconds(firefox.pid()) - theirs;
  browser.reset();
  std::this_thread::sleep_for(1s);
  double alone = GroupCpuSeconds(firefox.pid());
  std::this_thread::sleep_for(10s);
  alone = GroupCpuSeconds(firefox.pid()) - alone;
  std::printf("idle over 10 s: this process %.2f s CPU, Firefox %.2f s watched, %.2f s unwatched\n", own,
              theirs, alone);

  const bool ok = changed <= 5.0 && unchanged <= 1.0;
  std::printf("goal (median <= 5 ms with rebuild, <= 1 ms unchanged): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}

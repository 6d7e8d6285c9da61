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

#include "platform/bidi/bidi_browser.h"
#include "support/firefox.h"
#include "watch_pass.h"

namespace {

using namespace std::chrono_literals;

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
  int tabs = 0, runs = 0;
  if (!velonix::bench::ReadTabsAndRuns(argc, argv, "bidi_pass_bench", tabs, runs)) return 2;
  if (!velonix::testing::HeadlessFirefox::Available()) {
    std::fprintf(stderr, "bidi_pass_bench: Firefox is not installed\n");
    return 2;
  }

  velonix::testing::OriginServer origin;
  velonix::bench::RouteTabPages(origin, tabs);
  velonix::testing::FirefoxOptions firefox_options;
  for (int t = 0; t < tabs; ++t) firefox_options.urls.push_back(origin.Url(velonix::bench::TabPath(t)));
  velonix::testing::HeadlessFirefox firefox(firefox_options);
  velonix::bidi::BidiBrowser::Options options;
  options.endpoint = firefox.Endpoint();
  options.safety_interval = 1s;
  auto browser = std::make_unique<velonix::bidi::BidiBrowser>(options);

  const auto ready = [&] { return velonix::bench::AllTabsRead(*browser, tabs); };
  if (!velonix::testing::HeadlessFirefox::WaitFor(ready, 60s)) {
    std::fprintf(stderr, "bidi_pass_bench: the tabs did not load\n");
    return 1;
  }

  std::vector<double> idle_round_ms, full_round_ms;
  const auto times = velonix::bench::TimePasses(
      *browser, runs, [&] { browser->WaitForRound(5s); },
      [&] {
        if (const auto latest = browser->Latest()) {
          const double ms = latest->read_time.count() / 1000.0;
          if (latest->documents_read == 0) idle_round_ms.push_back(ms);
          if (latest->documents_read >= static_cast<std::size_t>(2 * tabs)) full_round_ms.push_back(ms);
        }
      });

  std::printf("BiDi watch pass (Firefox): %d tabs, %d runs, %zu pages in the snapshot, %zu links queued\n",
              tabs, runs, times.snapshot_pages, times.queued);
  const bool met = velonix::bench::ReportPasses(times);
  if (!idle_round_ms.empty())
    velonix::bench::Report("reader thread: round with nothing to read", idle_round_ms);
  if (!full_round_ms.empty())
    velonix::bench::Report("reader thread: round reading every document", full_round_ms);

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

  return velonix::bench::ReportGoal(met);
}

// Queue rebuild: one watch pass that finds a new page of 10,000 distinct
// cacheable links and rebuilds the link queue from it, on the calling thread,
// as the tick does. Goal: at most 50 ms per rebuild.
//
//   queue_rebuild_bench [links] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/velonix_module.h"
#include "platform/fake/fake_browser.h"
#include "platform/fake/fake_views.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long links = argc > 1 ? std::atol(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  if (links <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: queue_rebuild_bench [links > 0] [runs > 0]\n");
    return 2;
  }

  // Half local, half remote, mixed endings, some with a query to cut.
  std::vector<std::string> page_links;
  page_links.reserve(static_cast<std::size_t>(links));
  const char* endings[] = {".htm", ".gif", ".jpg", ".html", "/"};
  for (long i = 0; i < links; ++i) {
    std::string url = (i % 2 == 0) ? "http://srv.lan/dir/" : "http://cdn" + std::to_string(i % 7) + ".lan/";
    url += "item" + std::to_string(i) + endings[i % 5];
    if (i % 10 == 0) url += "?ref=" + std::to_string(i);
    page_links.push_back(std::move(url));
  }

  std::vector<double> pass_ms;
  std::vector<double> rebuild_ms;
  std::size_t queued = 0;
  for (int run = 0; run < runs; ++run) {
    velonix::FakeBrowserWindows browser;
    velonix::FakeUrlMenu menu;
    velonix::VelonixModule m;
    m.ShellWindowsObject = &browser;
    m.Menu = &menu;
    m.Types.SetTextFile("htm,html,shtml,asp,hts,htx");
    m.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
    m.Settings.FollowRemoteLinks = true;
    m.Settings.FirstFollowLocalLinks = true;  // two passes over the links
    browser.AddWindow("http://srv.lan/dir/index.htm", "Index", page_links);

    const auto start = Clock::now();
    m.OnTimerCache();
    const auto end = Clock::now();
    pass_ms.push_back(Milliseconds(end - start));
    queued = m.Queue.LinkUrls().size();

    // The rebuild alone, over the same page: every link is queued already,
    // so this measures the look-ups of a repeated rebuild.
    const auto again = Clock::now();
    m.BuildLinkQueue();
    rebuild_ms.push_back(Milliseconds(Clock::now() - again));
  }

  const auto report = [&](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-44s min %7.2f ms  median %7.2f ms  max %7.2f ms\n", what, v.front(), v[v.size() / 2],
                v.back());
    return v[v.size() / 2];
  };
  std::printf("queue rebuild: %ld links, %d runs, %zu entries queued\n", links, runs, queued);
  const double median = report("watch pass with rebuild (new page)", pass_ms);
  report("rebuild over an already queued page", rebuild_ms);
  std::printf("goal: at most 50 ms: %s\n", median <= 50.0 ? "met" : "NOT met");
  return median <= 50.0 ? 0 : 1;
}

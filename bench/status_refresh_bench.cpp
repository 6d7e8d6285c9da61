// Status refresh: what the once-a-second look at the status figures costs
// the main thread, with a queue of many waiting links and some pages open,
// when nothing changed (figures compared, nothing shown) and when a figure
// changed each time (lines made and shown). Goal: at most 0.1 ms for an
// unchanged look at 10,000 waiting links (0.01 % of a core at once a second),
// and no showing at all.
//
//   status_refresh_bench [waiting links] [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/velonix_module.h"
#include "platform/fake/fake_views.h"

namespace {

using Clock = std::chrono::steady_clock;

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long links = argc > 1 ? std::atol(argv[1]) : 10000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (links <= 0 || calls <= 0) {
    std::fprintf(stderr, "usage: status_refresh_bench [waiting links > 0] [calls > 0]\n");
    return 2;
  }

  velonix::FakeStatusView status;
  velonix::FakeLayerFigures layers;
  layers.Set.browser_answers = true;
  layers.Set.browser_name = "Chromium";
  layers.Set.browser_address = "http://127.0.0.1:9222";
  layers.Set.store_limit = 1ull << 30;
  velonix::VelonixModule m;
  m.Status = &status;
  m.Layers = &layers;
  for (int p = 0; p < 10; ++p)
    m.InsertItem(m.PageSnapshot, "http://srv.lan/page" + std::to_string(p) + ".htm");
  for (long i = 0; i < links; ++i)
    m.Queue.InsertLink("http://srv.lan/item" + std::to_string(i) + ".htm", "http://srv.lan/page0.htm");
  m.RefreshStatus(true);

  std::vector<double> unchanged;
  std::vector<double> changed;
  const int shows_before = status.Shows;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    m.RefreshStatus();
    unchanged.push_back(Microseconds(Clock::now() - start));
  }
  const int unchanged_shows = status.Shows - shows_before;
  for (int i = 0; i < calls; ++i) {
    layers.Set.served_pages += 1;
    layers.Set.served_bytes += 4096;
    const auto start = Clock::now();
    m.RefreshStatus();
    changed.push_back(Microseconds(Clock::now() - start));
  }

  const auto report = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-36s min %8.2f us  median %8.2f us  max %8.2f us\n", what, v.front(), v[v.size() / 2],
                v.back());
    return v[v.size() / 2];
  };
  std::printf("status refresh: %ld waiting links, 10 pages, %d calls each\n", links, calls);
  const double median = report("unchanged (compared only)", unchanged);
  report("changed (lines made and shown)", changed);
  std::printf("showings when unchanged: %d\n", unchanged_shows);
  std::printf("share of a core at one look a second: %.4f %%\n", median / 1e6 * 100);
  const bool met = median <= 100 && unchanged_shows == 0;
  std::printf("goal (median <= 100 us, no showing): %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}

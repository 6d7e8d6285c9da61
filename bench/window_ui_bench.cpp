// The window's costs on the main thread: what a worker pays to hand a cached
// update over, what the Monitor tab pays to apply it and to be redrawn, and
// how long Navigate holds the main thread when the help server stalls.
//
//   window_ui_bench [updates] [runs]      defaults 20000 and 20
//
// Exits 1 when a median misses its goal: a post at most 20 us, applying an
// update at most 100 us, a full Monitor redraw at most 5 ms, Navigate
// returning within 5 ms.
#include <QApplication>
#include <QLabel>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/velonix_module.h"
#include "gui/help_browser.h"
#include "gui/monitor_tab.h"
#include "platform/http/beast_internet.h"
#include "support/origin_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double min, median, max;
};

Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void Print(const char* what, const Stats& s, const char* unit, double scale) {
  std::printf("| %s | %.3f %s | %.3f %s | %.3f %s |\n", what, s.min * scale, unit, s.median * scale, unit,
              s.max * scale, unit);
}

}  // namespace

int main(int argc, char** argv) {
  const int updates = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  const int runs = argc > 2 ? std::max(3, std::atoi(argv[2])) : 20;
  int qt_argc = 1;
  char name[] = "window_ui_bench";
  char* qt_argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(qt_argc, qt_argv);

  std::vector<double> post_us, apply_us, redraw_ms, navigate_ms;
  for (int run = 0; run < runs; ++run) {
    velonix::MonitorTab tab;
    // A worker posts while the main thread is busy elsewhere (not pumping).
    const auto start = Clock::now();
    std::thread worker([&] {
      for (int i = 1; i <= updates; ++i) {
        tab.PostCachedUpdate("Cached " + std::to_string(i) + " items",
                             "dir/file" + std::to_string(i) + ".gif");
      }
    });
    worker.join();
    post_us.push_back(Ms(Clock::now() - start) * 1000.0 / updates);
    const auto apply_start = Clock::now();
    const QString last = QStringLiteral("Cached %1 items").arg(updates);
    while (tab.CachedLabel->text() != last) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    apply_us.push_back(Ms(Clock::now() - apply_start) * 1000.0 / updates);

    // A full redraw: 251 waiting links and 20 loading workers.
    velonix::VelonixModule module;
    module.Monitor = &tab;
    module.CreateWorkerSlots();
    module.Slots.ThreadCount = velonix::kMaxSlots;
    for (int i = 0; i < 400; ++i) {
      module.Queue.InsertLink("http://srv/q/" + std::to_string(i) + ".htm", "http://srv/");
    }
    for (int s = 1; s <= velonix::kMaxSlots; ++s) {
      auto& slot = *module.Slots.WorkerSlot(s);
      slot.ThreadStatus.set(velonix::kThreadExecuting);
      slot.ThreadUrl.set("http://srv/w/" + std::to_string(s) + ".htm");
      slot.ThreadId = static_cast<std::uint32_t>(s);
      slot.ThreadByteSec = 1000 * s;
    }
    tab.SetShown(true);
    const auto redraw_start = Clock::now();
    module.DisplayMonitor();
    redraw_ms.push_back(Ms(Clock::now() - redraw_start));
    module.Monitor = nullptr;
  }

  // Navigate against a help server that answers nothing after its headers.
  {
    velonix::testing::OriginServer origin;
    velonix::testing::OriginResponse stall;
    stall.stall_after_headers = true;
    origin.Route("/help.htm", stall);
    velonix::BeastInternetOptions options;
    options.proxy = std::string();
    options.no_proxy = std::string();
    velonix::BeastInternet internet(nullptr, options);
    velonix::HelpBrowser browser(&internet);
    for (int run = 0; run < runs; ++run) {
      const auto start = Clock::now();
      browser.Navigate(origin.Url("/help.htm"));
      navigate_ms.push_back(Ms(Clock::now() - start));
      QCoreApplication::processEvents();
    }
  }

  const Stats post = Summarise(post_us), apply = Summarise(apply_us), redraw = Summarise(redraw_ms),
              navigate = Summarise(navigate_ms);
  std::printf("window_ui_bench: %d updates per run, %d runs\n\n", updates, runs);
  std::printf("| Measured | min | median | max |\n|---|---|---|---|\n");
  Print("worker: PostCachedUpdate, per update", post, "us", 1.0);
  Print("main thread: applying one cached update", apply, "us", 1.0);
  Print("main thread: DisplayMonitor, 251 waiting + 20 loading", redraw, "ms", 1.0);
  Print("main thread: Navigate to a stalled help server", navigate, "ms", 1.0);
  const bool ok = post.median <= 20 && apply.median <= 100 && redraw.median <= 5 && navigate.median <= 5;
  std::printf("\n%s\n", ok ? "goals met" : "a goal was missed");
  return ok ? 0 : 1;
}

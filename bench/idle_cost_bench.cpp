// Idle cost of watching the browser: ten tabs open in a headless Chromium,
// read through the DevTools layer, and nothing changing. Measured: the CPU
// time of this process (which does nothing but watch) over a stretch of
// seconds, from /proc/self/stat, as a share of one core; Chromium's own CPU
// time over the same stretch (its whole process group) is reported beside it.
// Each tab shows a page of 200 links with a same-origin iframe of 50 more.
// Goal: at most 0.1 % of a core for the watching process.
//
//   idle_cost_bench [tabs] [seconds] [safety round interval in ms]
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/devtools/devtools_browser.h"
#include "support/chromium.h"
#include "support/origin_server.h"

namespace {

using namespace std::chrono_literals;
using velonix::testing::OriginResponse;

OriginResponse Html(const std::string& body) {
  OriginResponse response;
  response.headers = {{"Content-Type", "text/html"}};
  response.body = body;
  return response;
}

// utime + stime of a process in clock ticks, and its process group; -1 when
// it cannot be read.
long long CpuTicks(const std::string& pid, long long* group = nullptr) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string value;
  long long utime = 0, stime = 0;
  for (int field = 3; fields >> value; ++field) {
    if (field == 5 && group) *group = std::atoll(value.c_str());
    if (field == 14) utime = std::atoll(value.c_str());
    if (field == 15) {
      stime = std::atoll(value.c_str());
      break;
    }
  }
  return utime + stime;
}

// CPU ticks of every live process of that process group.
long long GroupTicks(long long pgid) {
  long long total = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (const dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    long long group = -1;
    const long long ticks = CpuTicks(name, &group);
    if (ticks >= 0 && group == pgid) total += ticks;
  }
  closedir(proc);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int tabs = argc > 1 ? std::atoi(argv[1]) : 10;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const int safety_ms = argc > 3 ? std::atoi(argv[3]) : 0;  // 0: the layer's default
  if (tabs <= 0 || seconds <= 0) {
    std::fprintf(stderr, "usage: idle_cost_bench [tabs > 0] [seconds > 0]\n");
    return 2;
  }
  if (!velonix::testing::HeadlessChromium::Available()) {
    std::fprintf(stderr, "idle_cost_bench: Chromium is not installed\n");
    return 2;
  }
  auto origin = std::make_unique<velonix::testing::OriginServer>();
  for (int t = 0; t < tabs; ++t) {
    const std::string name = "/tab" + std::to_string(t);
    std::string page = "<title>Tab " + std::to_string(t) + "</title>";
    for (int i = 0; i < 200; ++i) page += "<a href='" + name + "/l" + std::to_string(i) + ".html'>l</a>";
    page += "<iframe src='" + name + "/frame.html'></iframe>";
    std::string frame;
    for (int i = 0; i < 50; ++i) frame += "<a href='f" + std::to_string(i) + ".jpg'>f</a>";
    origin->Route(name + ".html", Html(page));
    origin->Route(name + "/frame.html", Html(frame));
  }

  velonix::testing::HeadlessChromium chromium;
  for (int t = 0; t < tabs; ++t) chromium.OpenTab(origin->Url("/tab" + std::to_string(t) + ".html"));
  const long long chromium_group = chromium.pid();
  const long ticks_per_second = sysconf(_SC_CLK_TCK);

  // Chromium alone, with no one watching.
  std::this_thread::sleep_for(3s);
  long long before = GroupTicks(chromium_group);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double alone = double(GroupTicks(chromium_group) - before) / double(ticks_per_second);

  velonix::devtools::DevToolsBrowser::Options options;
  options.endpoint = chromium.Endpoint();
  if (safety_ms > 0) options.safety_interval = std::chrono::milliseconds(safety_ms);
  velonix::devtools::DevToolsBrowser browser(options);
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
    std::fprintf(stderr, "idle_cost_bench: the tabs did not load\n");
    return 1;
  }
  // The pages are loaded: the origin's threads go, so that what this process
  // spends is the watching alone.
  origin.reset();
  std::this_thread::sleep_for(2s);

  const auto process_cpu = [] {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
  };
  before = GroupTicks(chromium_group);  // before this process's own count starts
  const double precise_before = process_cpu();
  const long long self_before = CpuTicks("self");
  const auto generation = browser.Generation();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double self = double(CpuTicks("self") - self_before) / double(ticks_per_second);
  const double precise = process_cpu() - precise_before;
  const double watched = double(GroupTicks(chromium_group) - before) / double(ticks_per_second);
  const double share = 100.0 * self / seconds;

  std::printf("idle watching: %d tabs, %d s, %llu rounds published\n", tabs, seconds,
              static_cast<unsigned long long>(browser.Generation() - generation));
  std::printf(
      "watching process: /proc/self/stat %.2f s CPU = %.3f %% of a core; clock_gettime %.4f s = %.3f %%\n",
      self, share, precise, 100.0 * precise / seconds);
  std::printf("Chromium: %.2f s CPU watched, %.2f s alone (%.3f %% of a core for the watching)\n", watched,
              alone, 100.0 * (watched - alone) / seconds);
  // The clock ticks of /proc are 10 ms; the goal is judged on the finer clock.
  const bool ok = 100.0 * precise / seconds <= 0.1;
  std::printf("goal (watching process <= 0.1 %% of a core): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}

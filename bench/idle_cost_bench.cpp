// Idle cost of watching the browser: ten tabs open in a headless Chromium
// (read through the DevTools layer) or Firefox (through the BiDi layer), and
// nothing changing. Measured: the CPU time of this process (which does
// nothing but watch) over a stretch of seconds, from /proc/self/stat, as a
// share of one core; the browser's own CPU time over the same stretch (its
// whole process group) is reported beside it, watched and alone.
// Each tab shows a page of 200 links with a same-origin iframe of 50 more.
// Goal: at most 0.1 % of a core for the watching process.
//
//   idle_cost_bench [chromium|firefox] [tabs] [seconds] [safety round interval in ms]
//
// The browser's name may stand anywhere; the numbers keep their order.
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
#include <vector>

#include "platform/bidi/bidi_browser.h"
#include "platform/devtools/devtools_browser.h"
#include "support/chromium.h"
#include "support/firefox.h"
#include "support/origin_server.h"
#include "watch_pass.h"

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
  bool firefox = false;
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "firefox" || arg == "chromium")
      firefox = arg == "firefox";
    else
      numbers.push_back(arg);
  }
  const auto number = [&](std::size_t i, int fallback) {
    return numbers.size() > i ? std::atoi(numbers[i].c_str()) : fallback;
  };
  const int tabs = number(0, 10);
  const int seconds = number(1, 30);
  const int safety_ms = number(2, 0);  // 0: the layer's default
  if (tabs <= 0 || seconds <= 0 || numbers.size() > 3) {
    std::fprintf(stderr, "usage: idle_cost_bench [chromium|firefox] [tabs > 0] [seconds > 0] [safety ms]\n");
    return 2;
  }
  const char* const browser_name = firefox ? "Firefox" : "Chromium";
  if (firefox ? !velonix::testing::HeadlessFirefox::Available()
              : !velonix::testing::HeadlessChromium::Available()) {
    std::fprintf(stderr, "idle_cost_bench: %s is not installed\n", browser_name);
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

  std::vector<std::string> urls;
  for (int t = 0; t < tabs; ++t) urls.push_back(origin->Url("/tab" + std::to_string(t) + ".html"));
  std::unique_ptr<velonix::testing::HeadlessChromium> chromium;
  std::unique_ptr<velonix::testing::HeadlessFirefox> firefox_process;
  long long browser_group = 0;
  if (firefox) {
    velonix::testing::FirefoxOptions firefox_options;
    firefox_options.urls = urls;
    firefox_process = std::make_unique<velonix::testing::HeadlessFirefox>(firefox_options);
    browser_group = firefox_process->pid();
  } else {
    chromium = std::make_unique<velonix::testing::HeadlessChromium>();
    for (const auto& url : urls) chromium->OpenTab(url);
    browser_group = chromium->pid();
  }
  const long ticks_per_second = sysconf(_SC_CLK_TCK);

  // The browser alone, with no one watching (the pages load meanwhile).
  // Firefox goes on with its own start-up work for some seconds after the
  // pages have loaded; that is not to be counted as its idle.
  std::this_thread::sleep_for(firefox ? 15s : 3s);
  long long before = GroupTicks(browser_group);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double alone = double(GroupTicks(browser_group) - before) / double(ticks_per_second);

  // One of the two layers watches; the other stays unmade.
  std::unique_ptr<velonix::browsers::SnapshotBrowser> watcher;
  if (firefox) {
    velonix::bidi::BidiBrowser::Options options;
    options.endpoint = firefox_process->Endpoint();
    if (safety_ms > 0) options.safety_interval = std::chrono::milliseconds(safety_ms);
    watcher = std::make_unique<velonix::bidi::BidiBrowser>(options);
  } else {
    velonix::devtools::DevToolsBrowser::Options options;
    options.endpoint = chromium->Endpoint();
    if (safety_ms > 0) options.safety_interval = std::chrono::milliseconds(safety_ms);
    watcher = std::make_unique<velonix::devtools::DevToolsBrowser>(options);
  }
  velonix::browsers::SnapshotBrowser& browser = *watcher;
  const auto ready = [&] { return velonix::bench::AllTabsRead(browser, tabs); };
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
  before = GroupTicks(browser_group);  // before this process's own count starts
  const double precise_before = process_cpu();
  const long long self_before = CpuTicks("self");
  const auto generation = browser.Generation();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double self = double(CpuTicks("self") - self_before) / double(ticks_per_second);
  const double precise = process_cpu() - precise_before;
  const double watched = double(GroupTicks(browser_group) - before) / double(ticks_per_second);
  const double share = 100.0 * self / seconds;

  std::printf("idle watching: %s, %d tabs, %d s, %llu rounds published\n", browser_name, tabs, seconds,
              static_cast<unsigned long long>(browser.Generation() - generation));
  std::printf(
      "watching process: /proc/self/stat %.2f s CPU = %.3f %% of a core; clock_gettime %.4f s = %.3f %%\n",
      self, share, precise, 100.0 * precise / seconds);
  std::printf("%s: %.2f s CPU watched, %.2f s alone (%.3f %% of a core for the watching)\n", browser_name,
              watched, alone, 100.0 * (watched - alone) / seconds);
  // The clock ticks of /proc are 10 ms; the goal is judged on the finer clock.
  const bool ok = 100.0 * precise / seconds <= 0.1;
  std::printf("goal (watching process <= 0.1 %% of a core): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}

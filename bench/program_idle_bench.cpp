// Idle cost of the whole program: the velonix binary of this build watches
// ten tabs of 50 links each in a headless Chromium or Firefox, prefetches
// them all, and then nothing changes. Measured over a stretch of seconds:
// the time every thread of the program spent on a CPU, in nanoseconds, from
// /proc/PID/task/*/schedstat (not the 10 ms ticks of /proc/PID/stat), as a
// share of one core, with each thread's own part by its name.
// Goal: at most 0.1 % of a core.
//
//   program_idle_bench [chromium|firefox] [tabs] [seconds]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/chromium.h"
#include "support/firefox.h"
#include "support/loopback.h"
#include "support/origin_server.h"
#include "support/temp_folder.h"
#include "support/velonix_process.h"

namespace {

using namespace std::chrono_literals;
using velonix::testing::OriginResponse;

OriginResponse Html(const std::string& body) {
  OriginResponse response;
  response.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=600"}};
  response.body = body;
  return response;
}

struct ThreadTime {
  std::string name;
  long long ns = 0;
  long long runs = 0;  // timeslices: about one a wake-up
};

// Nanoseconds on a CPU of every thread of `pid`, by thread id.
std::map<std::string, ThreadTime> ThreadTimes(pid_t pid) {
  std::map<std::string, ThreadTime> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return out;
  while (const dirent* entry = readdir(dir)) {
    const std::string tid = entry->d_name;
    if (tid.empty() || tid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(tasks + "/" + tid + "/schedstat");
    std::ifstream comm(tasks + "/" + tid + "/comm");
    ThreadTime time;
    long long waited = 0;
    if (!(stat >> time.ns >> waited >> time.runs)) continue;
    std::getline(comm, time.name);
    out[tid] = time;
  }
  closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool firefox = false;
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "firefox" || arg == "chromium")
      firefox = arg == "firefox";
    else
      numbers.push_back(std::atoi(arg.c_str()));
  }
  const int tabs = numbers.size() > 0 ? numbers[0] : 10;
  const int seconds = numbers.size() > 1 ? numbers[1] : 30;
  if (tabs <= 0 || seconds <= 0 || numbers.size() > 2) {
    std::fprintf(stderr, "usage: program_idle_bench [chromium|firefox] [tabs > 0] [seconds > 0]\n");
    return 2;
  }
  const std::filesystem::path program =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velonix";
  if (!std::filesystem::exists(program)) {
    std::fprintf(stderr, "program_idle_bench: %s is not built\n", program.c_str());
    return 2;
  }
  const char* const browser_name = firefox ? "Firefox" : "Chromium";
  if (firefox ? !velonix::testing::HeadlessFirefox::Available()
              : !velonix::testing::HeadlessChromium::Available()) {
    std::fprintf(stderr, "program_idle_bench: %s is not installed\n", browser_name);
    return 2;
  }

  constexpr int kLinks = 50;
  velonix::testing::OriginServer origin;
  std::vector<std::string> urls;
  for (int t = 0; t < tabs; ++t) {
    const std::string name = "/tab" + std::to_string(t);
    std::string page = "<title>Tab " + std::to_string(t) + "</title>";
    for (int i = 0; i < kLinks; ++i) {
      const std::string link = name + "/l" + std::to_string(i) + ".html";
      page += "<a href='" + link + "'>l</a> ";
      origin.Route(link, Html("<title>l</title><p>" + std::string(2000, 'x')));
    }
    origin.Route(name + ".html", Html(page));
    urls.push_back(origin.Url(name + ".html"));
  }
  // Velonix first, then the browser, pointed at its proxy as a user's is
  // (a page the proxy did not serve counts as public, whose links to this
  // machine are not fetched).
  velonix::testing::TempFolder home("velonix-idle");
  const std::string listen_port = std::to_string(velonix::testing::FreePort());
  const std::string listen = "127.0.0.1:" + listen_port;
  const std::string browser_port = std::to_string(velonix::testing::FreePort());
  const std::string endpoint =
      firefox ? "ws://127.0.0.1:" + browser_port + "/session" : "http://127.0.0.1:" + browser_port;
  velonix::testing::VelonixProcess velonix(program, home.path(), {"--browser", endpoint, "--listen", listen});
  std::unique_ptr<velonix::testing::HeadlessChromium> chromium;
  std::unique_ptr<velonix::testing::HeadlessFirefox> firefox_process;
  if (firefox) {
    velonix::testing::FirefoxOptions options;
    options.urls = urls;
    options.port = static_cast<std::uint16_t>(std::atoi(browser_port.c_str()));
    options.prefs = {{"network.proxy.http_port", listen_port},
                     {"network.proxy.no_proxies_on", "\"\""},
                     {"network.proxy.allow_hijacking_localhost", "true"}};
    firefox_process = std::make_unique<velonix::testing::HeadlessFirefox>(options);
  } else {
    velonix::testing::ChromiumOptions options;
    options.port = static_cast<std::uint16_t>(std::atoi(browser_port.c_str()));
    options.extra_args = {"--proxy-server=http://" + listen, "--proxy-bypass-list=<-loopback>"};
    chromium = std::make_unique<velonix::testing::HeadlessChromium>(options);
    for (const auto& url : urls) chromium->OpenTab(url);
  }

  // Every link prefetched: the origin has served each once and then goes
  // quiet for a while.
  const auto links_served = [&] {
    std::size_t n = 0;
    for (const auto& request : origin.Requests())
      if (request.target.find("/l") != std::string::npos) ++n;
    return n;
  };
  const std::size_t expected = static_cast<std::size_t>(tabs) * kLinks;
  const auto give_up = std::chrono::steady_clock::now() + 180s;
  while (links_served() < expected && velonix.Running() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(200ms);
  if (!velonix.Running() || links_served() < expected) {
    std::fprintf(stderr, "program_idle_bench: %zu of %zu links prefetched\n%s", links_served(), expected,
                 velonix.Log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(5s);
  const std::size_t settled = links_served();

  const pid_t pid = velonix.Pid();
  std::fprintf(stderr, "program_idle_bench: measuring pid %d for %d s\n", static_cast<int>(pid), seconds);
  const auto before = ThreadTimes(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = ThreadTimes(pid);

  // By thread name; a thread that came or went counts what it spent here.
  std::map<std::string, std::pair<long long, long long>> by_name;  // ns, runs
  long long total = 0;
  for (const auto& [tid, time] : after) {
    const auto old = before.find(tid);
    const long long spent = time.ns - (old == before.end() ? 0 : old->second.ns);
    by_name[time.name].first += spent;
    by_name[time.name].second += time.runs - (old == before.end() ? 0 : old->second.runs);
    total += spent;
  }
  std::vector<std::tuple<long long, long long, std::string>> ranked;
  for (const auto& [name, figures] : by_name) ranked.emplace_back(figures.first, figures.second, name);
  std::sort(ranked.rbegin(), ranked.rend());

  const double share = 100.0 * double(total) / (double(seconds) * 1e9);
  std::printf(
      "idle program: %s, %d tabs of %d links, %d s, %zu threads, %zu links served (%zu while measured)\n",
      browser_name, tabs, kLinks, seconds, after.size(), settled, links_served() - settled);
  for (const auto& [ns, runs, name] : ranked)
    if (ns > 0)
      std::printf("  %-16s %9.3f ms = %.4f %% of a core, %lld wake-ups\n", name.c_str(), double(ns) / 1e6,
                  100.0 * double(ns) / (double(seconds) * 1e9), runs);
  std::printf("all threads: %.3f ms = %.4f %% of a core\n", double(total) / 1e6, share);
  const bool ok = share <= 0.1;
  std::printf("goal (at most 0.1 %% of a core): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}

// Read, point, click on a real documentation site: library/index.html of
// Debian's python3.11-doc, served by a local origin as a static host serves
// it (80 ms before each answer, gzip when asked, validators, max-age=600,
// TCP_NODELAY). A headless Chromium opens the index, the reader reads 3 s,
// rests the pointer 300 ms on a link from the lower two thirds of the page
// (the browser's own trusted input) and clicks it; then back to the index for
// the next link. Three ways, each with a fresh browser and a cold cache:
//   velonix      through the velonix program of this build, with its shipped
//                settings (the browser pointed at its proxy);
//   origin       straight to the origin, no prefetcher;
//   speculation  straight to the origin, with Chromium's own speculation
//                rules (document source, eagerness "moderate": prefetch on
//                hover) put into the index.
// Measured: each clicked page's load time as the browser counts it
// (navigation timing, from the click's navigation to the load event), and
// whether the origin saw a request for it after the click.
// Goal: through Velonix no clicked page from the origin, and a median no
// worse than the speculation rules'.
//
//   read_point_click_bench [--rounds N] [links] [root]
//     (default 8 links, 1 round; exits 1 when the goal is missed). With N
//     rounds the ways take turns N times and each way's clicks are pooled:
//     a page's load varies by tens of milliseconds from one run to the next.
//   read_point_click_bench --after-quiet [links] [root]
//     once the workers have gone quiet, the links (default 16) are clicked in
//     turn, through Velonix and from the browser's warm cache (each page
//     visited once before, no proxy). Goal: none from the origin, and a
//     median at most 1.2 times the warm cache's.
//
// BENCH_ONLY=way[,way...] runs those ways alone (no goal), of velonix,
// origin, speculation and watched (the speculation way with the program
// watching the browser but not its proxy: what watching costs a page);
// BENCH_DEBUG=1 prints each clicked page's navigation timing (fetch, connect,
// request, response start and end, DOMContentLoaded, load) and resources;
// BENCH_SETTING=Key=value puts one [Setting] line into the program's
// settings (FollowPointer=0).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "doc_site.h"
#include "support/chromium.h"
#include "support/loopback.h"
#include "support/origin_server.h"
#include "support/temp_folder.h"
#include "support/velonix_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velonix::testing::HeadlessChromium;
using velonix::testing::OriginRequest;
using velonix::testing::OriginResponse;

using velonix::bench::ReadFile;

constexpr const char* kSpeculationRules =
    R"(<script type="speculationrules">{"prefetch":[{"source":"document","where":{"href_matches":"/*"},"eagerness":"moderate"}]}</script>)";

enum class Way { kVelonix, kOrigin, kSpeculation, kWatched, kVelonixQuiet, kWarm };
const char* NameOf(Way way) {
  switch (way) {
    case Way::kVelonix:
      return "velonix";
    case Way::kOrigin:
      return "origin";
    case Way::kSpeculation:
      return "speculation";
    case Way::kWatched:
      return "watched";
    case Way::kVelonixQuiet:
      return "velonix";
    case Way::kWarm:
      return "warm cache";
  }
  return "";
}

struct Outcome {
  std::vector<double> load_ms;
  double quiet_after_s = 0;  // the workers' last request, from the index's load
  int from_origin = 0;
  bool ok = true;
};

// The origin: the folder as a static host serves it, each request's time kept.
class DocOrigin {
 public:
  DocOrigin(const fs::path& root, bool speculation) : root_(root), speculation_(speculation) {
    origin_.SetFallback([this](const OriginRequest& request) { return Serve(request); });
  }
  std::string Url(const std::string& path) { return origin_.Url(path); }
  Clock::time_point LastAsked() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // Whether a request for path came after `since`.
  bool AskedAfter(const std::string& path, Clock::time_point since) {
    std::lock_guard lock(mutex_);
    const auto found = asked_.find(path);
    if (found == asked_.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](auto at) { return at > since; });
  }

 private:
  std::optional<OriginResponse> Serve(const OriginRequest& request) {
    const std::string path = velonix::bench::SitePath(request.target);
    {
      std::lock_guard lock(mutex_);
      asked_[path].push_back(Clock::now());
      last_ = Clock::now();
    }
    auto response = velonix::bench::ServeSiteFile(root_, path, true);
    if (response && speculation_ && path == "/library/index.html") {
      const auto head = response->body.find("</head>");
      if (head != std::string::npos) response->body.insert(head, kSpeculationRules);
    }
    return response;
  }

  fs::path root_;
  bool speculation_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Clock::time_point>> asked_;
  Clock::time_point last_ = Clock::now();
  velonix::testing::OriginServer origin_;
};

// The index's links in document order (relative to library/), each once.
std::vector<std::string> IndexLinks(const fs::path& root) {
  const std::string html = ReadFile(root / "library/index.html");
  std::vector<std::string> links;
  const std::regex href(R"re(<a\s[^>]*href="([a-z0-9_.\-]+\.html)")re", std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), href); it != std::sregex_iterator(); ++it) {
    const std::string link = (*it)[1].str();
    if (link != "index.html" && std::find(links.begin(), links.end(), link) == links.end())
      links.push_back(link);
  }
  return links;
}

double Number(const std::string& json_text) {
  try {
    const auto value = nlohmann::json::parse(json_text);
    return value.is_number() ? value.get<double>() : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

Outcome RunWay(Way way, const fs::path& root, const std::vector<std::string>& picks) {
  Outcome out;
  DocOrigin origin(root, way == Way::kSpeculation || way == Way::kWatched);
  const std::string index = origin.Url("/library/index.html");
  velonix::testing::TempFolder home("velonix-rpc");
  const std::string browser_port = std::to_string(velonix::testing::FreePort());
  const std::string listen = "127.0.0.1:" + std::to_string(velonix::testing::FreePort());
  std::optional<velonix::testing::VelonixProcess> velonix;
  // The program watches the browser but is not its proxy.
  const bool attach_only = way == Way::kWatched;
  const bool through_velonix = way == Way::kVelonix || way == Way::kVelonixQuiet || attach_only;
  const bool reading = way != Way::kVelonixQuiet && way != Way::kWarm;
  if (through_velonix && std::getenv("BENCH_SETTING")) {
    // One [Setting] line of the user's own, such as FollowPointer=0.
    fs::create_directories(home.path() / "config/Velonix");
    std::ofstream(home.path() / "config/Velonix/Velonix.ini") << "[Setting]\n"
                                                              << std::getenv("BENCH_SETTING") << "\n";
  }
  if (through_velonix) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "velonix";
    velonix.emplace(
        program, home.path(),
        std::vector<std::string>{"--browser", "http://127.0.0.1:" + browser_port, "--listen", listen});
  }
  velonix::testing::ChromiumOptions options;
  options.port = static_cast<std::uint16_t>(std::atoi(browser_port.c_str()));
  if (through_velonix && !attach_only)
    options.extra_args = {"--proxy-server=http://" + listen, "--proxy-bypass-list=<-loopback>"};
  HeadlessChromium chromium(options);
  const std::string tab = chromium.OpenTab(index);
  if (way == Way::kVelonixQuiet) {
    // The workers have gone through the index's links: nothing asked of the
    // origin for 5 s.
    if (!chromium.WaitForLoad(tab)) {
      out.ok = false;
      return out;
    }
    const auto start = Clock::now();
    while (Clock::now() - origin.LastAsked() < 5s && Clock::now() - start < 300s)
      std::this_thread::sleep_for(200ms);
    out.quiet_after_s = std::chrono::duration<double>(origin.LastAsked() - start).count();
  }
  if (way == Way::kWarm) {
    // Each page once, so that the clicks below come from the browser's cache.
    for (const auto& link : picks) {
      chromium.Navigate(tab, origin.Url("/library/" + link));
      chromium.WaitForLoad(tab);
    }
  }
  for (const auto& link : picks) {
    chromium.Navigate(tab, index);
    if (!chromium.WaitForLoad(tab)) {
      std::fprintf(stderr, "%s: the index did not load\n", NameOf(way));
      out.ok = false;
      return out;
    }
    if (reading) std::this_thread::sleep_for(3s);
    const std::string where = chromium.Evaluate(
        tab, "(() => { const a = [...document.querySelectorAll('a')].find(e => e.getAttribute('href') === '" +
                 link +
                 "'); if (!a) return null; a.scrollIntoView({block: 'center'});"
                 " const r = a.getBoundingClientRect(); return [r.left + Math.min(r.width / 2, 20), r.top + "
                 "r.height / "
                 "2]; })()");
    nlohmann::json xy;
    try {
      xy = nlohmann::json::parse(where);
    } catch (const std::exception&) {
    }
    if (!xy.is_array() || xy.size() != 2) {
      std::fprintf(stderr, "%s: no link %s on the index\n", NameOf(way), link.c_str());
      out.ok = false;
      return out;
    }
    const double x = xy[0].get<double>(), y = xy[1].get<double>();
    chromium.CallPage(tab, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
    if (reading) std::this_thread::sleep_for(300ms);  // resting on it
    const auto clicked = Clock::now();
    for (const char* type : {"mousePressed", "mouseReleased"})
      chromium.CallPage(tab, "Input.dispatchMouseEvent",
                        {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
    const std::string target = origin.Url("/library/" + link);
    double ms = -1;
    HeadlessChromium::WaitFor(
        [&] {
          ms = Number(chromium.Evaluate(
              tab,
              "location.href === '" + target +
                  "' && document.readyState === 'complete' ? performance.getEntriesByType('navigation')[0]"
                  ".loadEventEnd : null"));
          return ms > 0;
        },
        20s);
    if (ms <= 0) {
      std::fprintf(stderr, "%s: %s did not load\n", NameOf(way), link.c_str());
      out.ok = false;
      return out;
    }
    out.load_ms.push_back(ms);
    if (std::getenv("BENCH_DEBUG"))
      std::fprintf(
          stderr, "%s %s: %s\n", NameOf(way), link.c_str(),
          chromium
              .Evaluate(tab,
                        "JSON.stringify([performance.getEntriesByType('navigation').map(e => "
                        "[Math.round(e.fetchStart), Math.round(e.connectStart), Math.round(e.connectEnd), "
                        "Math.round(e.requestStart), Math.round(e.responseStart), Math.round(e.responseEnd), "
                        "Math.round(e.domContentLoadedEventEnd), Math.round(e.loadEventEnd)]), "
                        "performance.getEntriesByType('resource').map(e => [e.name.split('/').pop(), "
                        "Math.round(e.startTime), Math.round(e.duration), e.transferSize])])")
              .c_str());
    if (origin.AskedAfter("/library/" + link, clicked)) ++out.from_origin;
  }
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool after_quiet = false;
  int rounds = 1;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--after-quiet")
      after_quiet = true;
    else if (std::string(argv[i]) == "--rounds" && i + 1 < argc)
      rounds = std::clamp(std::atoi(argv[++i]), 1, 10);
    else
      args.emplace_back(argv[i]);
  }
  const int count = std::clamp(args.size() > 0 ? std::atoi(args[0].c_str()) : (after_quiet ? 16 : 8), 1, 40);
  const fs::path root = args.size() > 1 ? args[1] : "/usr/share/doc/python3.11/html";
  if (!fs::exists(root / "library/index.html")) {
    std::fprintf(stderr, "no %s (install python3.11-doc: scripts/setup.sh)\n",
                 (root / "library/index.html").c_str());
    return 2;
  }
  if (!HeadlessChromium::Available()) {
    std::fprintf(stderr, "read_point_click_bench: Chromium is not installed\n");
    return 2;
  }
  // Evenly over the lower two thirds of the index.
  const auto links = IndexLinks(root);
  std::vector<std::string> picks;
  const std::size_t from = links.size() / 3;
  for (int i = 0; i < count; ++i)
    picks.push_back(links[from + (links.size() - from) * static_cast<std::size_t>(i) / count]);

  std::map<Way, Outcome> outcomes;
  std::vector<Way> ways = after_quiet ? std::vector<Way>{Way::kWarm, Way::kVelonixQuiet}
                                      : std::vector<Way>{Way::kOrigin, Way::kSpeculation, Way::kVelonix};
  const char* only = std::getenv("BENCH_ONLY");
  if (only) {
    const std::string list = "," + std::string(only) + ",";
    std::vector<Way> chosen;
    const std::vector<Way> all =
        after_quiet ? std::vector<Way>{Way::kWarm, Way::kVelonixQuiet}
                    : std::vector<Way>{Way::kOrigin, Way::kSpeculation, Way::kWatched, Way::kVelonix};
    for (Way way : all) {
      std::string name = NameOf(way);
      name = name.substr(0, name.find(' '));  // "warm"
      if (list.find("," + name + ",") != std::string::npos) chosen.push_back(way);
    }
    ways = chosen;
  }
  for (int round = 0; round < rounds; ++round) {
    for (Way way : ways) {
      Outcome o = RunWay(way, root, picks);
      if (!o.ok) return 1;
      std::printf("round %d %-12s median %6.1f ms; in click order:", round + 1, NameOf(way),
                  Median(o.load_ms));
      for (const double ms : o.load_ms) std::printf(" %.0f", ms);
      std::printf(" ms\n");
      if (way == Way::kVelonixQuiet)
        std::printf("%-20s workers quiet %.0f s after the index loaded\n", "", o.quiet_after_s);
      std::fflush(stdout);
      Outcome& pooled = outcomes[way];
      pooled.load_ms.insert(pooled.load_ms.end(), o.load_ms.begin(), o.load_ms.end());
      pooled.from_origin += o.from_origin;
    }
  }
  for (Way way : ways) {
    const Outcome& o = outcomes[way];
    std::vector<double> sorted = o.load_ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-12s %zu clicks: load min %6.1f ms  median %6.1f ms  max %6.1f ms;  %d from the origin\n",
                NameOf(way), sorted.size(), sorted.front(), Median(sorted), sorted.back(), o.from_origin);
  }
  if (std::getenv("BENCH_ONLY")) return 0;
  bool ok = false;
  if (after_quiet) {
    const Outcome& v = outcomes[Way::kVelonixQuiet];
    const double ratio = Median(v.load_ms) / Median(outcomes[Way::kWarm].load_ms);
    ok = v.from_origin == 0 && ratio <= 1.2;
    std::printf("ratio to the warm cache %.2f; goal (none from the origin, at most 1.2): %s\n", ratio,
                ok ? "met" : "MISSED");
  } else {
    const Outcome& v = outcomes[Way::kVelonix];
    ok = v.from_origin == 0 && Median(v.load_ms) <= Median(outcomes[Way::kSpeculation].load_ms);
    std::printf(
        "goal (through Velonix none from the origin, median no worse than the speculation rules'): %s\n",
        ok ? "met" : "MISSED");
  }
  return ok ? 0 : 1;
}

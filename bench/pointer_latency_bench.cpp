// How soon the link under the pointer reaches the origin: a headless Chromium
// watched by the DevTools layer shows a page of links; the pointer moves onto
// one link after another (Input.dispatchMouseEvent, the browser's own trusted
// input), and the engine, told by the layer's pointer listener, starts each at
// once through the real HTTP client. Measured from the moment the input is
// sent to the moment the local origin sees the worker's request for that
// link. Goal: median at most 30 ms.
//
//   pointer_latency_bench [runs]   (default 30, at most 40; exits 1 when the goal is missed)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/velonix_module.h"
#include "platform/devtools/cdp_connection.h"
#include "platform/devtools/devtools_browser.h"
#include "platform/http/beast_internet.h"
#include "platform/page_scopes.h"
#include "platform/store/cache_store.h"
#include "support/chromium.h"
#include "support/origin_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velonix::testing::OriginRequest;
using velonix::testing::OriginResponse;

constexpr int kMaxRuns = 40;
constexpr int kRowHeight = 11;  // all rows within the headless window

OriginResponse Html(const std::string& body) {
  OriginResponse response;
  response.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=3600"}};
  response.body = body;
  return response;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::clamp(argc > 1 ? std::atoi(argv[1]) : 30, 1, kMaxRuns);
  if (!velonix::testing::HeadlessChromium::Available()) {
    std::fprintf(stderr, "pointer_latency_bench: Chromium is not installed\n");
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "velonix-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path folder = pattern;
  int status = 0;
  {
    // When the origin first saw each link's request.
    std::mutex seen_mutex;
    std::map<std::string, Clock::time_point> seen;
    velonix::testing::OriginServer origin;
    std::string page = "<html><head><title>Links</title></head><body style='margin:0'>";
    for (int i = 0; i <= kMaxRuns; ++i)
      page += "<a href='/p" + std::to_string(i) +
              ".htm' style='display:block;height:" + std::to_string(kRowHeight) + "px;font-size:9px'>link " +
              std::to_string(i) + "</a>";
    page += "</body></html>";
    origin.Route("/index.htm", Html(page));
    origin.Route("/favicon.ico", Html(""));
    origin.SetFallback([&](const OriginRequest& request) -> std::optional<OriginResponse> {
      const auto now = Clock::now();
      {
        std::lock_guard lock(seen_mutex);
        seen.emplace(request.target.substr(request.target.rfind('/')), now);
      }
      return Html("<html><body>linked</body></html>");
    });

    velonix::testing::HeadlessChromium chromium;
    const std::string tab = chromium.OpenTab(origin.Url("/index.htm"));
    if (!chromium.WaitForLoad(tab)) {
      std::fprintf(stderr, "pointer_latency_bench: the page did not load\n");
      return 1;
    }

    velonix::devtools::DevToolsBrowser::Options layer_options;
    layer_options.endpoint = chromium.Endpoint();
    velonix::devtools::DevToolsBrowser layer(layer_options);

    velonix::CacheStore store(folder);
    velonix::BeastInternetOptions net_options;
    net_options.proxy = "";
    net_options.no_proxy = "";
    velonix::BeastInternet net(&store, net_options);
    velonix::CapturingErrorSink errors;
    // The page, as the proxy would have served it to the browser.
    velonix::PageScopes scopes;
    scopes.Record(origin.Url("/index.htm"), velonix::AddressScope::Loopback);
    velonix::VelonixModule module;
    module.PageScopeRecord = &scopes;
    module.Internet = &net;
    module.Errors = &errors;
    module.ShellWindowsObject = &layer;
    module.Types.SetTextFile("htm,html");
    module.Types.SetCacheableFile("htm,html");
    module.Settings.LoadPageContents = false;
    module.InternetHandle =
        net.InternetOpen("pointer_latency_bench", velonix::INTERNET_OPEN_TYPE_PRECONFIG, 0);
    module.CreateWorkerSlots();
    module.Slots.SetThreadCount(5);

    // The main thread as the window has it: the listener wakes it, and it
    // hands the report to the engine.
    std::mutex wake_mutex;
    std::condition_variable wake;
    bool reported = false;
    layer.SetPointerListener([&] {
      {
        std::lock_guard lock(wake_mutex);
        reported = true;
      }
      wake.notify_one();
    });

    // The layer has attached the tab (and set up its watch) once it has read it.
    const bool read = velonix::testing::HeadlessChromium::WaitFor([&] {
      const auto latest = layer.Latest();
      if (!latest) return false;
      for (const auto& window : latest->windows)
        if (window->document && window->document->data->url == origin.Url("/index.htm") &&
            window->document->data->Settled())
          return true;
      return false;
    });
    if (!read) {
      std::fprintf(stderr, "pointer_latency_bench: the layer never read the page\n");
      return 1;
    }

    velonix::devtools::CdpConnection input({"127.0.0.1", chromium.port()}, "/devtools/page/" + tab);
    std::vector<double> ms;
    // Run 0 warms up (the first connection to the origin); it is not counted.
    for (int run = 0; run <= runs; ++run) {
      const std::string link = "/p" + std::to_string(run) + ".htm";
      Clock::time_point sent;
      std::thread mover([&] {
        sent = Clock::now();
        input.Call("Input.dispatchMouseEvent",
                   {{"type", "mouseMoved"}, {"x", 40}, {"y", run * kRowHeight + kRowHeight / 2}}, {}, 5s);
      });
      const auto deadline = Clock::now() + 10s;
      std::optional<Clock::time_point> at_origin;
      while (!at_origin && Clock::now() < deadline) {
        {
          std::unique_lock lock(wake_mutex);
          wake.wait_for(lock, 1ms, [&] { return reported; });
          reported = false;
        }
        module.OnPointerLink();
        std::lock_guard lock(seen_mutex);
        if (const auto found = seen.find(link); found != seen.end()) at_origin = found->second;
      }
      mover.join();
      if (!at_origin) {
        std::fprintf(stderr, "pointer_latency_bench: the origin never saw %s (pointer at %s)\n", link.c_str(),
                     layer.LatestPointerLink().url.c_str());
        status = 1;
        break;
      }
      if (run > 0) ms.push_back(std::chrono::duration<double, std::milli>(*at_origin - sent).count());
      // The link's worker ends before the next one starts.
      velonix::testing::HeadlessChromium::WaitFor([&] {
        module.OnCacheChanged();
        return module.Queue.LinkCount() == 0;
      });
    }
    module.Slots.StopAndJoinAll();
    if (status == 0) {
      std::sort(ms.begin(), ms.end());
      const double median = ms[ms.size() / 2];
      std::printf(
          "pointer to the origin's request: %d runs: min %.2f ms  median %.2f ms  p90 %.2f ms  max %.2f ms\n",
          runs, ms.front(), median, ms[ms.size() * 9 / 10], ms.back());
      const bool ok = median <= 30.0;
      std::printf("goal (median at most 30 ms): %s\n", ok ? "met" : "MISSED");
      status = ok ? 0 : 1;
    }
  }
  fs::remove_all(folder);
  return status;
}

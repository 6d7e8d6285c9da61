// How soon the browser layer's snapshot shows a page that a tab navigated
// to, with ten tabs open. Goal: median within 50 ms.
//
// Chromium (the DevTools layer): one tab navigates back and forth between
// two pages of 200 links. Measured from the moment Page.navigate is sent (so
// the figure includes the commit and the load from the local origin) to the
// first published snapshot whose window shows the new page with all its
// links.
//
// Firefox (the BiDi layer): the layer holds Firefox's only BiDi session, so
// the page navigates itself: every page of 200 links goes on to the next one
// 300 to 599 ms after its load. Measured to the same snapshot from two moments the
// local origin sees: the request for the new page (the navigation sent), and
// a fetch that the new document's first script makes (it has committed).
// The chain starts once the layer shows the first page.
//
//   watch_latency_bench [chromium|firefox] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bidi/bidi_browser.h"
#include "platform/devtools/cdp_connection.h"
#include "platform/devtools/devtools_browser.h"
#include "support/chromium.h"
#include "support/firefox.h"
#include "support/origin_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velonix::testing::OriginResponse;

OriginResponse Html(const std::string& body) {
  OriginResponse response;
  response.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}};
  response.body = body;
  return response;
}

std::string Page(const std::string& name, int links) {
  std::string page = "<title>" + name + "</title>";
  for (int i = 0; i < links; ++i) page += "<a href='/" + name + "/l" + std::to_string(i) + ".html'>l</a>";
  return page;
}

// The snapshot's window of that target shows `url` with `links` links.
bool Shows(const velonix::devtools::BrowserSnapshot& snapshot, const std::string& id, const std::string& url,
           std::size_t links) {
  for (const auto& window : snapshot.windows) {
    if (window->id != id || !window->document) continue;
    const auto& data = *window->document->data;
    return data.url == url && data.links.size() == links;
  }
  return false;
}

constexpr int kLinks = 200;

void PrintFigures(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: min %7.2f ms  median %7.2f ms  p90 %7.2f ms  max %7.2f ms\n", what, ms.front(),
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
}

double Median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The BiDi snapshot shows a window at `url` with `links` links.
bool BidiShows(const velonix::bidi::BrowserSnapshot& snapshot, const std::string& url, std::size_t links) {
  for (const auto& window : snapshot.windows) {
    if (!window->document) continue;
    const auto& data = *window->document->data;
    if (data.url == url && data.links.size() == links) return true;
  }
  return false;
}

int RunFirefox(int runs) {
  if (!velonix::testing::HeadlessFirefox::Available()) {
    std::fprintf(stderr, "watch_latency_bench: Firefox is not installed\n");
    return 2;
  }
  // When the origin first saw each page's request and each document's fetch.
  std::mutex mutex;
  std::map<int, Clock::time_point> requested, committed;
  velonix::testing::OriginServer origin;
  for (int t = 0; t < 9; ++t) origin.Route("/tab" + std::to_string(t) + ".html", Html(Page("tab", kLinks)));
  origin.SetFallback([&](const velonix::testing::OriginRequest& request) -> std::optional<OriginResponse> {
    const auto now = Clock::now();
    const std::string& target = request.target;
    const bool page = target.starts_with("/nav/") && target.ends_with(".html");
    const bool commit = target.starts_with("/committed/");
    if (!page && !commit) return std::nullopt;
    const int n = std::atoi(target.c_str() + (page ? 5 : 11));
    {
      std::lock_guard lock(mutex);
      (page ? requested : committed).emplace(n, now);
    }
    if (commit) {
      OriginResponse response = Html("");
      response.status = 204;
      response.reason = "No Content";
      return response;
    }
    const std::string name = "p" + std::to_string(n);
    std::string body = "<script>fetch('/committed/" + std::to_string(n) + "');</script>" + Page(name, kLinks);
    // The first page waits until the layer is watching (else the chain could
    // run past the first measured page before the layer's first round).
    if (n == 0)
      body +=
          "<script>addEventListener('load', () => { const go = () => fetch('/go', {cache: 'no-store'})"
          ".then(r => { if (r.ok) location.href = '/nav/1.html'; else setTimeout(go, 50); },"
          " () => setTimeout(go, 50)); go(); });</script>";
    // The pause after the load varies (300 to 599 ms) so that the navigations
    // fall at every point of the layer's rounds, not in step with them.
    else if (n < runs)
      body += "<script>addEventListener('load', () => setTimeout(() => { location.href = '/nav/" +
              std::to_string(n + 1) + ".html'; }, " + std::to_string(300 + (n * 53) % 300) + "));</script>";
    return Html(body);
  });

  velonix::testing::FirefoxOptions firefox_options;
  firefox_options.urls.push_back(origin.Url("/nav/0.html"));  // the first tab is the selected one
  for (int t = 0; t < 9; ++t)
    firefox_options.urls.push_back(origin.Url("/tab" + std::to_string(t) + ".html"));
  // Keep the tabs' timers as a user's foreground tab has them.
  firefox_options.prefs = {{"dom.min_background_timeout_value", "4"},
                           {"dom.timeout.enable_budget_timer_throttling", "false"}};
  velonix::testing::HeadlessFirefox firefox(firefox_options);
  velonix::bidi::BidiBrowser::Options options;
  options.endpoint = firefox.Endpoint();
  velonix::bidi::BidiBrowser browser(options);
  const auto watching = [&] {
    const auto latest = browser.Latest();
    return latest && BidiShows(*latest, origin.Url("/nav/0.html"), kLinks);
  };
  if (!velonix::testing::HeadlessFirefox::WaitFor(watching, 60s)) {
    std::fprintf(stderr, "watch_latency_bench: the layer never showed the first page\n");
    return 1;
  }
  origin.Route("/go", Html("go"));

  std::vector<double> from_request, from_commit;
  for (int run = 1; run <= runs; ++run) {
    const std::string url = origin.Url("/nav/" + std::to_string(run) + ".html");
    std::optional<Clock::time_point> seen;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      const auto latest = browser.Latest();
      if (latest && BidiShows(*latest, url, kLinks)) {
        seen = Clock::now();
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    if (!seen) {
      std::fprintf(stderr, "watch_latency_bench: the snapshot never showed %s; it shows:", url.c_str());
      const auto latest = browser.Latest();
      if (!latest || !latest->connected)
        std::fprintf(stderr, " no browser (%s)", latest ? latest->error.c_str() : "");
      for (const auto& window : latest ? latest->windows : decltype(latest->windows){})
        std::fprintf(stderr, " [%s %s]", window->url.c_str(),
                     window->document ? window->document->data->ready_state.c_str() : window->error.c_str());
      std::fprintf(stderr, "\n");
      return 1;
    }
    std::lock_guard lock(mutex);
    const auto sent = requested.find(run);
    const auto commit = committed.find(run);
    if (sent == requested.end() || commit == committed.end()) {
      std::fprintf(stderr, "watch_latency_bench: the origin did not see %s load\n", url.c_str());
      return 1;
    }
    from_request.push_back(std::chrono::duration<double, std::milli>(*seen - sent->second).count());
    from_commit.push_back(std::chrono::duration<double, std::milli>(*seen - commit->second).count());
  }
  std::printf("Firefox, navigation to snapshot with links: %d runs, 10 tabs, %d links\n", runs, kLinks);
  PrintFigures("from the page's request", from_request);
  PrintFigures("from the document's commit", from_commit);
  const bool ok = Median(from_request) <= 50.0;
  std::printf("goal (median from the request within 50 ms): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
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
  const int runs = numbers.empty() ? 40 : std::atoi(numbers[0].c_str());
  if (runs <= 0 || numbers.size() > 1) {
    std::fprintf(stderr, "usage: watch_latency_bench [chromium|firefox] [runs > 0]\n");
    return 2;
  }
  if (firefox) return RunFirefox(runs);
  if (!velonix::testing::HeadlessChromium::Available()) {
    std::fprintf(stderr, "watch_latency_bench: Chromium is not installed\n");
    return 2;
  }
  velonix::testing::OriginServer origin;
  for (int t = 0; t < 10; ++t) origin.Route("/tab" + std::to_string(t) + ".html", Html(Page("tab", kLinks)));
  origin.Route("/a.html", Html(Page("a", kLinks)));
  origin.Route("/b.html", Html(Page("b", kLinks)));

  velonix::testing::HeadlessChromium chromium;
  for (int t = 0; t < 9; ++t) chromium.OpenTab(origin.Url("/tab" + std::to_string(t) + ".html"));
  const std::string id = chromium.OpenTab(origin.Url("/a.html"));
  velonix::devtools::DevToolsBrowser::Options options;
  options.endpoint = chromium.Endpoint();
  velonix::devtools::DevToolsBrowser browser(options);
  if (!velonix::testing::HeadlessChromium::WaitFor(
          [&] {
            const auto latest = browser.Latest();
            return latest && Shows(*latest, id, origin.Url("/a.html"), kLinks);
          },
          60s)) {
    std::fprintf(stderr, "watch_latency_bench: the tab was not read\n");
    return 1;
  }
  velonix::devtools::CdpConnection tab({"127.0.0.1", chromium.port()}, "/devtools/page/" + id);

  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    std::this_thread::sleep_for(300ms);  // let the layer settle
    const std::string url = origin.Url(run % 2 == 0 ? "/b.html" : "/a.html");
    const auto start = Clock::now();
    tab.Call("Page.navigate", {{"url", url}});
    bool seen = false;
    while (Clock::now() - start < 10s) {
      const auto latest = browser.Latest();
      if (latest && Shows(*latest, id, url, kLinks)) {
        seen = true;
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    if (!seen) {
      std::fprintf(stderr, "watch_latency_bench: the snapshot never showed %s; it shows:", url.c_str());
      const auto latest = browser.Latest();
      if (!latest || !latest->connected)
        std::fprintf(stderr, " no browser (%s)", latest ? latest->error.c_str() : "");
      for (const auto& window : latest ? latest->windows : decltype(latest->windows){})
        std::fprintf(stderr, " [%s %s]", window->url.c_str(),
                     window->document ? window->document->data->ready_state.c_str() : window->error.c_str());
      std::fprintf(stderr, "\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    tab.TakeEvents();
  }
  std::printf("Chromium, navigation to snapshot with links: %d runs, 10 tabs, %d links\n", runs, kLinks);
  PrintFigures("from Page.navigate sent", ms);
  const bool ok = Median(ms) <= 50.0;
  std::printf("goal (median within 50 ms): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}

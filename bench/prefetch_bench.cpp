// Prefetch engine throughput: twenty workers load 1,000 pages of 20 KB from a
// local origin server that delays every response by 50 ms, through the real
// HTTP client into a cache store in a temporary folder.
//
// In the program the tick paces dispatch (each refresh gives at most one link
// to each idle slot). Here the dispatch pass runs again as soon as a slot is
// idle, so the figure is the engine's and the transfer layer's own cost: the
// ideal is files x delay / workers.
//
//   prefetch_bench [files] [delay-ms] [workers] [kbytes]
//
// Exits 1 when the wall time is above 1.2 x the ideal or the peak memory above
// 50 MB.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/velonix_module.h"
#include "platform/http/beast_internet.h"
#include "platform/page_scopes.h"
#include "platform/store/cache_store.h"
#include "support/origin_server.h"

namespace {

namespace fs = std::filesystem;
using velonix::testing::OriginResponse;
using velonix::testing::OriginServer;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

double PeakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

int Argument(int argc, char** argv, int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; }

}  // namespace

int main(int argc, char** argv) {
  const int files = Argument(argc, argv, 1, 1000);
  const int delay_ms = Argument(argc, argv, 2, 50);
  const int workers = Argument(argc, argv, 3, 20);
  const int kbytes = Argument(argc, argv, 4, 20);

  std::string pattern = (fs::temp_directory_path() / "velonix-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path folder = pattern;
  int status = 0;
  {
    OriginServer origin;
    OriginResponse page;
    page.body =
        "<html><body>" + std::string(static_cast<std::size_t>(kbytes) * 1024 - 26, 'x') + "</body></html>";
    page.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=3600"}};
    page.delay = std::chrono::milliseconds(delay_ms);
    origin.SetFallback([page](const velonix::testing::OriginRequest&) { return page; });

    velonix::CacheStore store(folder);
    velonix::BeastInternetOptions options;
    options.proxy = "";
    options.no_proxy = "";
    velonix::BeastInternet net(&store, options);
    velonix::CapturingErrorSink errors;
    // The origin's page, as the proxy served it to the browser.
    velonix::PageScopes scopes;
    scopes.Record(origin.Url("/"), velonix::AddressScope::Loopback);
    velonix::VelonixModule module;
    module.PageScopeRecord = &scopes;
    module.Internet = &net;
    module.Errors = &errors;
    module.Types.SetTextFile("htm,html,shtml,asp,hts,htx");
    module.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
    module.InternetHandle = net.InternetOpen("prefetch_bench", velonix::INTERNET_OPEN_TYPE_PRECONFIG, 0);
    module.CreateWorkerSlots();
    module.Slots.SetThreadCount(workers);
    for (int i = 0; i < files; ++i) {
      module.Queue.InsertLink(origin.Url("/f" + std::to_string(i) + ".htm"), origin.Url("/"));
    }

    const auto busy = [&] {
      int n = 0;
      for (int i = 1; i <= workers; ++i) n += module.Slots.CheckBusyIEThread(i) ? 1 : 0;
      return n;
    };
    const auto queue_empty = [&] { return module.Queue.LinkCount() == 0; };

    const double cpu_start = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const int running = busy();
      if (running < workers) {
        module.OnCacheChanged();
        if (running == 0 && busy() == 0 && queue_empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpu_start;

    std::size_t stored = 0;
    for (int i = 0; i < files; ++i)
      stored += store.Contains(origin.Url("/f" + std::to_string(i) + ".htm")) ? 1 : 0;
    const double bound = files * (delay_ms / 1000.0) / workers;
    const double peak = PeakMegabytes();
    std::printf("files %d x %d KB, delay %d ms, workers %d\n", files, kbytes, delay_ms, workers);
    std::printf("wall time   %.3f s (bound %.3f s, ratio %.2f, goal <= 1.20)\n", wall, bound, wall / bound);
    std::printf("cpu time    %.3f s (user + system, whole process)\n", cpu);
    std::printf("peak memory %.1f MB (goal < 50 MB)\n", peak);
    const std::int64_t registered = module.Register.Total();
    std::printf("requests    %zu, stored %zu, registered %lld, error boxes %zu\n", origin.Requests().size(),
                stored, static_cast<long long>(registered), errors.Texts().size());
    if (wall > 1.2 * bound || peak >= 50.0 || stored != static_cast<std::size_t>(files)) status = 1;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}

// The transfer layer alone: N threads share one BeastInternet and load F files
// of S bytes from a local origin that delays every response by D ms, each read
// in 4096-byte pieces into a cache store. Reports wall time against the bound
// F * D / N, CPU time and peak memory; exits 1 when a transfer failed or the
// wall time exceeds 1.2 x the bound.
//
// Usage: http_transfer_bench [files=1000] [threads=20] [bytes=20480] [delay_ms=50]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/beast_internet.h"
#include "platform/store/cache_store.h"
#include "support/origin_server.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::size_t bytes = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 20480;
  const int delay_ms = argc > 4 ? std::atoi(argv[4]) : 50;
  if (files <= 0 || threads <= 0 || delay_ms < 0) {
    std::fprintf(stderr, "usage: %s [files] [threads] [bytes] [delay_ms]\n", argv[0]);
    return 2;
  }

  std::string pattern = (std::filesystem::temp_directory_path() / "velonix-bench-XXXXXX").string();
  const std::filesystem::path folder = ::mkdtemp(pattern.data());
  int failures = 0;
  double wall = 0;
  double cpu = 0;
  {
    velonix::testing::OriginServer origin;
    velonix::testing::OriginResponse file;
    file.body = std::string(bytes, 'x');
    file.delay = std::chrono::milliseconds(delay_ms);
    origin.SetFallback([&](const velonix::testing::OriginRequest&) { return std::optional(file); });

    velonix::CacheStore store(folder);
    velonix::BeastInternetOptions options;
    options.proxy = "";
    velonix::BeastInternet net(&store, options);
    const auto session = net.InternetOpen("http_transfer_bench", velonix::INTERNET_OPEN_TYPE_PRECONFIG, 0);

    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    const double cpu_start = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        char buffer[4096];
        for (int i = next++; i < files; i = next++) {
          auto connection =
              net.InternetConnect(session, origin.HostPort(), 80, velonix::INTERNET_SERVICE_HTTP);
          auto request = net.HttpOpenRequest(connection, "GET", "f" + std::to_string(i) + ".gif", "*/*");
          std::size_t total = 0;
          bool ok = net.HttpSendRequest(request);
          while (ok) {
            std::uint32_t n = 0;
            ok = net.InternetReadFile(request, buffer, sizeof buffer, &n);
            if (n == 0) break;
            total += n;
          }
          if (!ok || total != bytes) ++failed;
          net.InternetCloseHandle(connection);
          net.InternetCloseHandle(request);
        }
      });
    }
    for (auto& worker : workers) worker.join();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = CpuSeconds() - cpu_start;
    failures = failed;
    for (int i = 0; i < files && failures == 0; ++i) {
      if (!store.Contains(origin.Url("/f" + std::to_string(i) + ".gif"))) ++failures;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);

  const double bound = files * (delay_ms / 1000.0) / threads;
  std::printf("files %d x %zu bytes, %d threads, %d ms per response\n", files, bytes, threads, delay_ms);
  std::printf("wall %.3f s (bound %.3f s, ratio %.3f), cpu %.3f s, peak rss %.1f MB, failures %d\n", wall,
              bound, bound > 0 ? wall / bound : 0.0, cpu, PeakRssKb() / 1024.0, failures);
  return failures == 0 && (bound == 0 || wall <= 1.2 * bound) ? 0 : 1;
}

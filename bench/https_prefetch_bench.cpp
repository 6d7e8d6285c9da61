// Workers over TLS: N threads share one BeastInternet and load F files of S
// bytes over https from a local origin (a certificate of the tests' own CA,
// trusted through SSL_CERT_FILE) that delays every response by D ms, each
// read in 4096-byte pieces into a cache store, in the worker's call order.
// Reports wall time against the bound F * D / N, CPU time, peak memory, the
// connections opened and the server's full and resumed handshakes; exits 1
// when a transfer failed, an entry is missing, the wall time exceeds 1.2 x
// the bound or peak memory 60 MB. "http" as fifth argument runs the same in
// plain http, for comparison.
//
// Usage: https_prefetch_bench [files=1000] [threads=20] [bytes=20480] [delay_ms=50] [https|http]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/beast_internet.h"
#include "platform/store/cache_store.h"
#include "support/origin_server.h"
#include "support/test_pki.h"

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
  const std::string scheme = argc > 5 ? argv[5] : "https";
  if (files <= 0 || threads <= 0 || delay_ms < 0 || (scheme != "https" && scheme != "http")) {
    std::fprintf(stderr, "usage: %s [files] [threads] [bytes] [delay_ms] [https|http]\n", argv[0]);
    return 2;
  }
  const bool secure = scheme == "https";

  std::string pattern = (std::filesystem::temp_directory_path() / "velonix-bench-XXXXXX").string();
  const std::filesystem::path folder = ::mkdtemp(pattern.data());
  int failures = 0;
  double wall = 0;
  double cpu = 0;
  std::size_t accepted = 0, full = 0, resumed = 0, failed_handshakes = 0, opened = 0;
  {
    velonix::testing::TestPki pki;
    velonix::testing::ScopedEnv cert_file("SSL_CERT_FILE", pki.CaFile().c_str());
    velonix::testing::ScopedEnv cert_dir("SSL_CERT_DIR", pki.folder().c_str());
    auto origin = secure ? std::make_unique<velonix::testing::OriginServer>(
                               velonix::testing::OriginTls{pki.Good().cert, pki.Good().key, nullptr})
                         : std::make_unique<velonix::testing::OriginServer>();
    velonix::testing::OriginResponse file;
    file.body = std::string(bytes, 'x');
    file.delay = std::chrono::milliseconds(delay_ms);
    origin->SetFallback([&](const velonix::testing::OriginRequest&) { return std::optional(file); });

    velonix::CacheStore store(folder);
    velonix::BeastInternetOptions options;
    options.proxy = "";
    options.https_proxy = "";
    velonix::BeastInternet net(&store, options);
    const auto session = net.InternetOpen("https_prefetch_bench", velonix::INTERNET_OPEN_TYPE_PRECONFIG, 0);
    const auto scheme_of = velonix::InternetSchemeOf(origin->Url("/"));

    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    const double cpu_start = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        char buffer[4096];
        for (int i = next++; i < files; i = next++) {
          auto connection = net.InternetConnect(session, origin->HostPort(), scheme_of.port,
                                                velonix::INTERNET_SERVICE_HTTP);
          auto request = net.HttpOpenRequest(connection, "GET", "f" + std::to_string(i) + ".gif", "*/*",
                                             scheme_of.flags);
          std::size_t total = 0;
          bool ok = net.HttpSendRequest(request);
          while (ok) {
            std::uint32_t n = 0;
            ok = net.InternetReadFile(request, buffer, sizeof buffer, &n);
            if (n == 0) break;
            total += n;
          }
          if (!ok || total != bytes) {
            if (failed++ == 0)
              std::fprintf(stderr, "f%d: error %u %s\n", i, net.GetLastError(),
                           net.LastErrorDetail().c_str());
          }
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
      if (!store.Contains(origin->Url("/f" + std::to_string(i) + ".gif"))) ++failures;
    }
    accepted = origin->AcceptedConnections();
    full = origin->FullHandshakes();
    resumed = origin->ResumedHandshakes();
    failed_handshakes = origin->FailedHandshakes();
    opened = net.ConnectionsOpened();
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);

  const double bound = files * (delay_ms / 1000.0) / threads;
  const double peak_mb = PeakRssKb() / 1024.0;
  std::printf("%s: files %d x %zu bytes, %d threads, %d ms per response\n", scheme.c_str(), files, bytes,
              threads, delay_ms);
  std::printf("wall %.3f s (bound %.3f s, ratio %.3f), cpu %.3f s, peak rss %.1f MB, failures %d\n", wall,
              bound, bound > 0 ? wall / bound : 0.0, cpu, peak_mb, failures);
  std::printf("connections opened %zu (server accepted %zu), handshakes full %zu, resumed %zu, failed %zu\n",
              opened, accepted, full, resumed, failed_handshakes);
  return failures == 0 && (bound == 0 || wall <= 1.2 * bound) && peak_mb < 60 ? 0 : 1;
}

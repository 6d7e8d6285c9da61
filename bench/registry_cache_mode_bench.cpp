// How long the built-in proxy waits to learn the cache mode: GetCacheRegistry
// over the per-user registry file, which it calls at every request, alone and
// from 8 threads at once; and how long one SetCacheRegistry (an atomic file
// replacement) takes. Goal: a read well under 50 microseconds, so that the
// mode costs a request nothing noticeable.
//
//   registry_cache_mode_bench [reads] [writes]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry_file.h"
#include "settings/registry_procedures.h"

namespace {

using Clock = std::chrono::steady_clock;

double MicrosSince(Clock::time_point start, long count) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  const long reads = argc > 1 ? std::atol(argv[1]) : 200000;
  const long writes = argc > 2 ? std::atol(argv[2]) : 200;
  std::string pattern = (std::filesystem::temp_directory_path() / "velonix-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const std::filesystem::path folder = pattern;

  std::atomic<int> status{0};
  {
    velonix::RegistryFile registry(folder / "registry.json");
    velonix::SysRegistryModule module(registry, nullptr);
    // A registry of a realistic size: the cache mode among a few dozen values.
    for (int i = 0; i < 40; ++i) {
      module.SetValueRegistry(velonix::HKEY_CURRENT_USER, "Software\\Velonix\\Filler",
                              "Value" + std::to_string(i), "some text " + std::to_string(i), velonix::REG_SZ);
    }
    module.SetCacheRegistry(2);

    auto start = Clock::now();
    for (long i = 0; i < reads; ++i) {
      if (module.GetCacheRegistry() != "2") status = 1;
    }
    const double one_thread = MicrosSince(start, reads);

    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    start = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        velonix::SysRegistryModule own(registry, nullptr);
        for (long i = 0; i < reads / kThreads; ++i) {
          if (own.GetCacheRegistry() != "2") status = 1;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const double eight_threads = MicrosSince(start, reads / kThreads * kThreads);

    std::vector<double> write_times;
    for (long i = 0; i < writes; ++i) {
      const auto t0 = Clock::now();
      module.SetCacheRegistry(i % 2 == 0 ? 2 : 0);
      write_times.push_back(MicrosSince(t0, 1));
    }
    std::sort(write_times.begin(), write_times.end());
    const double median_write = write_times.empty() ? 0 : write_times[write_times.size() / 2];

    std::printf("GetCacheRegistry, 1 thread:   %.2f us per read (%ld reads)\n", one_thread, reads);
    std::printf("GetCacheRegistry, 8 threads:  %.2f us per read, all threads together\n", eight_threads);
    std::printf("SetCacheRegistry (fsync'd):   %.1f us median, %.1f us max (%ld writes)\n", median_write,
                write_times.empty() ? 0 : write_times.back(), writes);
    if (one_thread > 50.0) status = 1;
  }
  std::filesystem::remove_all(folder);
  return status.load();
}

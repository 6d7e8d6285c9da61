// How many hits per second the caching proxy serves: one 20 KB entry in the
// store, 50 keep-alive clients asking for it as fast as they can.
//
//   build/proxy_hits_bench [seconds=5] [clients=50] [proxy threads=4]
// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

// Everything else.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/proxy/caching_proxy.h"
#include "platform/store/cache_store.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Seeds a temporary store with one entry, starts a proxy over it in this process, and has each
// client thread repeat the same request on its own connection until a shared flag stops them. The
// clients count into two shared atomics, which are read only after every thread is joined. The
// exit code is 1 when setup or any answer fails; no speed goal is checked.
int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;

  std::string pattern = (std::filesystem::temp_directory_path() / "velonix-hits-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the folder's name can be copied from pattern only after
  // this call.
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path folder = pattern;
  int status = 0;
  {
    velonix::CacheStore store(folder);
    const std::string url = "http://127.0.0.1:9/hit.html";
    velonix::CacheEntryInfo info;
    info.url = url;
    info.status = 200;
    info.reason = "OK";
    info.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=3600"}};
    // With all three times set to now, max-age=3600 keeps the entry fresh for an hour, well past
    // the default 5 s run.
    info.request_time = info.response_time = info.validated_time =
        static_cast<std::int64_t>(std::time(nullptr));
    const std::string body(20 * 1024, 'h');
    auto writer = store.Begin(info);
    if (!writer || !writer->Append(body.data(), body.size()) || !writer->Commit()) return 1;

    velonix::CachingProxyOptions options;
    // Port 0 lets the system pick a free port; the clients ask proxy.port() for the real one.
    options.listen_port = 0;
    options.upstream_from_environment = false;
    options.threads = threads;
    options.sync_mode = [] { return 2; };
    velonix::CachingProxy proxy(store, options);
    if (auto started = proxy.Start(); !started) {
      std::fprintf(stderr, "%s\n", started.message.c_str());
      return 1;
    }
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> failed{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < clients; ++i) {
      workers.emplace_back([&] {
        try {
          asio::io_context io;
          tcp::socket socket(io);
          socket.connect({asio::ip::make_address("127.0.0.1"), proxy.port()});
          // Lives outside the loop because a read may take in bytes beyond the current response,
          // which the next read needs.
          beast::flat_buffer buffer;
          while (!stop) {
            asio::write(socket, asio::buffer(request));
            http::response<http::string_body> response;
            http::read(socket, buffer, response);
            // A bad answer counts in both totals, so answered includes it.
            if (response.result_int() != 200 || response.body().size() != body.size()) ++failed;
            ++answered;
          }
        } catch (const std::exception&) {
          // An exception ends this client for the rest of the run but counts as one failure.
          ++failed;
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& w : workers) w.join();
    // Taken after the joins, since each client finishes its current exchange before it sees stop.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto stats = proxy.Stats();
    std::printf("proxy hits: %d keep-alive clients, 20 KB entry, %d proxy threads, %.1f s\n", clients,
                threads, elapsed);
    std::printf("  answered %llu (store hits %llu), failed %llu\n",
                static_cast<unsigned long long>(answered.load()), static_cast<unsigned long long>(stats.hits),
                static_cast<unsigned long long>(failed.load()));
    // For example, 10,000 answers in 5 s give 2000 hits/s and, at 20,480 bytes each, 39.1 MB/s.
    std::printf("  %.0f hits/s, %.1f MB/s of bodies\n", answered / elapsed,
                answered * body.size() / elapsed / (1024.0 * 1024.0));
    status = failed == 0 ? 0 : 1;
    proxy.Stop();
  }
  std::filesystem::remove_all(folder);
  return status;
}

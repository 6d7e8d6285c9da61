// Shared set-up of the proxy tests: a temporary cache store, a loopback origin
// and a started CachingProxy whose cache mode the test sets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/proxy/caching_proxy.h"
#include "platform/store/cache_store.h"
#include "proxy/proxy_test_client.h"
#include "support/origin_server.h"
#include "support/temp_folder.h"
#include "support/watchdog.h"

namespace velonix::testing {

// Polls `condition` every 20 ms until it holds or the timeout passes.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  Watchdog dog(static_cast<int>(std::chrono::ceil<std::chrono::seconds>(timeout).count()) + 20,
               "waiting on the proxy");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

inline std::string HeaderOf(const ProxyResponse& r, const std::string& name) {
  auto it = r.find(name);
  return it == r.end() ? std::string() : std::string(it->value());
}

// An echo server on loopback that answers every byte with the byte + 1.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      char chunk[4096];
      for (;;) {
        std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
        if (ec) break;
        for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(chunk[i] + 1);
        boost::asio::write(socket, boost::asio::buffer(chunk, n), ec);
        if (ec) break;
      }
    });
  }
  ~EchoServer() {
    boost::system::error_code ec;
    // Wake a blocked accept by connecting once; the acceptor is closed only
    // after its thread is done with it.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), acceptor_.local_endpoint(ec).port()}, ec);
    poke.close(ec);
    Watchdog dog(20, "stopping the echo server");
    thread_.join();
    acceptor_.close(ec);
  }
  std::uint16_t port() {
    port_ = acceptor_.local_endpoint().port();
    return port_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempFolder("velonix-proxy-test");
    store_ = std::make_unique<CacheStore>(folder_ / "store");
    StartProxy({});
  }

  void TearDown() override {
    proxy_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // Restarts the proxy with these options (port 0, the fixture's mode and
  // start time, no upstream unless given).
  void StartProxy(CachingProxyOptions options) {
    proxy_.reset();
    options.listen_host = "127.0.0.1";
    options.listen_port = 0;
    if (!options.upstream) options.upstream_from_environment = false;
    options.sync_mode = [this] { return mode_.load(); };
    if (options.run_start_time == 0) options.run_start_time = run_start_;
    proxy_ = std::make_unique<CachingProxy>(*store_, options);
    auto started = proxy_->Start();
    ASSERT_TRUE(started.ok) << started.message;
  }

  // One request on a fresh connection.
  std::optional<ProxyResponse> Fetch(const std::string& method, const std::string& url,
                                     const std::string& extra = "") {
    ProxyClient client(proxy_->port());
    client.Send(ProxyRequest(method, url, extra));
    return client.Read(method == "HEAD");
  }
  std::optional<ProxyResponse> Get(const std::string& url, const std::string& extra = "") {
    return Fetch("GET", url, extra);
  }

  // Puts an entry into the store as a worker of an earlier moment would have.
  void StoreEntry(const std::string& url, const std::string& body, HeaderList headers, std::int64_t when,
                  HeaderList vary_request = {}) {
    CacheEntryInfo info;
    info.url = url;
    info.status = 200;
    info.reason = "OK";
    info.headers = std::move(headers);
    info.vary_request = std::move(vary_request);
    info.request_time = when;
    info.response_time = when;
    info.validated_time = when;
    auto writer = store_->Begin(info);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->Append(body.data(), body.size()));
    ASSERT_TRUE(writer->Commit());
  }

  std::string StoredBody(const std::string& url) {
    auto reader = store_->Open(url);
    if (!reader) return "<absent>";
    std::string body;
    char chunk[4096];
    while (std::size_t n = reader->Read(chunk, sizeof chunk)) body.append(chunk, n);
    return body;
  }

  std::filesystem::path folder_;
  std::unique_ptr<CacheStore> store_;
  OriginServer origin_;
  std::atomic<int> mode_{2};
  std::int64_t run_start_ = Now();
  std::unique_ptr<CachingProxy> proxy_;
};

}  // namespace velonix::testing

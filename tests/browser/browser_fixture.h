// A headless Chromium, a local origin on 127.0.0.1 (and a second one reached
// as "localhost", another site, so that its frames run in their own process)
// and the DevTools layer watching the browser.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/devtools/devtools_browser.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "support/chromium.h"
#include "support/origin_server.h"
#include "support/watchdog.h"
#include "window_lookup.h"

namespace velonix::testing {

using namespace std::chrono_literals;

inline OriginResponse Html(const std::string& body) {
  OriginResponse response;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  response.body = body;
  return response;
}

inline OriginResponse Gif() {
  OriginResponse response;
  response.headers = {{"Content-Type", "image/gif"}};
  response.body = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
  return response;
}

// Layer settings for a live test browser: rounds and retries come soon.
template <class Options>
Options TestLayerOptions(const std::string& endpoint,
                         std::chrono::milliseconds safety_interval = browsers::kSafetyInterval) {
  Options options;
  options.endpoint = endpoint;
  options.poll_interval = 100ms;
  options.retry_interval = 200ms;
  options.safety_interval = safety_interval;
  return options;
}

// Layer settings for endpoints that fail: quick retries and short calls.
template <class Options>
Options QuickLayerOptions(const std::string& endpoint) {
  Options options;
  options.endpoint = endpoint;
  options.poll_interval = 100ms;
  options.retry_interval = 100ms;
  options.call_timeout = 500ms;
  options.slow_call_timeout = 200ms;
  return options;
}

// A response the test holds back until Release() (or 30 s at most).
class Gate {
 public:
  void Release() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      open_ = true;
    }
    cv_.NotifyAll();
  }
  void Wait() EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    MutexLock lock(mutex_);
    while (!open_)
      if (!cv_.WaitUntil(mutex_, deadline)) break;
  }

 private:
  Mutex mutex_;
  CondVar cv_;
  bool open_ GUARDED_BY(mutex_) = false;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELONIX_REQUIRE_CHROMIUM();
    chromium = std::make_unique<HeadlessChromium>();
    browser = std::make_unique<devtools::DevToolsBrowser>(LayerOptions(chromium->Endpoint()));
  }

  static devtools::DevToolsBrowser::Options LayerOptions(const std::string& endpoint) {
    return TestLayerOptions<devtools::DevToolsBrowser::Options>(endpoint);
  }

  // "http://localhost:<port>" + path on the second origin.
  std::string Remote(const std::string& path) const {
    return "http://localhost:" + std::to_string(other.port()) + path;
  }

  // Waits, round after round of the layer, until `condition` holds.
  bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    return EventuallyOn(*browser, condition, timeout);
  }

  // The layer's windows as (url, title), or an empty list while it cannot
  // read the browser.
  std::vector<std::string> WindowUrls() { return WindowUrlsOf(*browser); }

  // The web-page window showing `url` in the latest snapshot whose document
  // was read and is complete, or null.
  std::shared_ptr<BrowserWindow> LoadedWindow(const std::string& url) {
    return LoadedWindowOf(*browser, url);
  }

  // Waits until the layer has read the page complete (and, when given, with
  // its title: the browser reports a title a moment after the page shows it).
  std::shared_ptr<BrowserWindow> WaitLoaded(const std::string& url, const std::string& title = {}) {
    return WaitLoadedOn(*browser, url, title);
  }

  static std::vector<std::string> Links(BrowserDocument& document) { return LinksOf(document); }

  static std::vector<std::string> FrameUrls(BrowserDocument& document) { return FrameUrlsOf(document); }

  void TearDown() override { gate.Release(); }

  Gate gate;  // outlives the servers, whose threads may wait on it
  OriginServer origin;
  OriginServer other;
  std::unique_ptr<HeadlessChromium> chromium;
  std::unique_ptr<devtools::DevToolsBrowser> browser;
};

}  // namespace velonix::testing

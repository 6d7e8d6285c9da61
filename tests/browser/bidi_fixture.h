// A headless Firefox, a local origin on 127.0.0.1 (and a second one reached
// as "localhost", another origin, whose frames run in their own process) and
// the BiDi layer watching the browser.
//
// Firefox takes one BiDi session and the layer holds it: a second client
// finds it taken (the cases both layers share, with pages that drive
// themselves, are in browser_layer_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browser_fixture.h"
#include "platform/bidi/bidi_browser.h"
#include "support/firefox.h"
#include "support/origin_server.h"
#include "support/watchdog.h"
#include "window_lookup.h"

namespace velonix::testing {

class BidiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELONIX_REQUIRE_FIREFOX();
    watchdog = std::make_unique<Watchdog>(std::chrono::seconds(150),
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  static bidi::BidiBrowser::Options LayerOptions(const std::string& endpoint) {
    return TestLayerOptions<bidi::BidiBrowser::Options>(endpoint, 2s);
  }

  // Starts Firefox on these tabs and the layer on it.
  void Start(const std::vector<std::string>& urls) {
    FirefoxOptions options;
    options.urls = urls;
    firefox = std::make_unique<HeadlessFirefox>(options);
    browser = std::make_unique<bidi::BidiBrowser>(LayerOptions(firefox->Endpoint()));
  }

  std::string Remote(const std::string& path) const {
    return "http://localhost:" + std::to_string(other.port()) + path;
  }

  bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    return EventuallyOn(*browser, condition, timeout);
  }

  std::vector<std::string> WindowUrls() { return WindowUrlsOf(*browser); }

  std::shared_ptr<BrowserWindow> LoadedWindow(const std::string& url) {
    return LoadedWindowOf(*browser, url);
  }

  std::shared_ptr<BrowserWindow> WaitLoaded(const std::string& url, const std::string& title = {}) {
    bool in_time = false;
    auto found = WaitLoadedOn(*browser, url, title, &in_time);
    if (!in_time)
      std::fprintf(stderr, "waited in vain for %s; the layer saw: %s\n", url.c_str(), Describe().c_str());
    return found;
  }

  // What the layer's newest round saw, for failure messages.
  std::string Describe() const {
    const auto latest = browser ? browser->Latest() : nullptr;
    if (!latest) return "no round yet";
    if (!latest->connected) return "not connected: " + latest->error;
    std::string out = std::to_string(latest->windows.size()) + " windows;";
    for (const auto& window : latest->windows) {
      out += " [" + window->url + " '" + window->title + "' ";
      out += window->document ? window->document->data->ready_state : "unread: " + window->error;
      out += "]";
    }
    return out;
  }

  static std::vector<std::string> Links(BrowserDocument& document) { return LinksOf(document); }

  static std::vector<std::string> FrameUrls(BrowserDocument& document) { return FrameUrlsOf(document); }

  void TearDown() override {
    gate.Release();
    browser.reset();
    firefox.reset();
  }

  std::unique_ptr<Watchdog> watchdog;  // goes last
  Gate gate;
  OriginServer origin;
  OriginServer other;
  std::unique_ptr<HeadlessFirefox> firefox;
  std::unique_ptr<bidi::BidiBrowser> browser;
};

}  // namespace velonix::testing

// A headless Chromium for tests.
//
// Starts /usr/bin/chromium (or $VELONIX_CHROMIUM) with --headless=new, a
// DevTools port chosen by the browser (or a fixed one), a temporary profile
// folder, and host resolver rules that keep it off every network but loopback.
// The constructor returns once the DevTools endpoint answers; it throws
// std::runtime_error when the browser does not come up within the start
// timeout. The destructor kills the browser (its whole process group) and
// removes the profile folder. Tests call VELONIX_REQUIRE_CHROMIUM() first, so
// that a machine without Chromium skips them with a clear message.
//
// Attach() drives a Chromium started by someone else (Velonix's launcher) on
// its DevTools port instead, and leaves its process and profile alone.
//
// Not thread-safe: one test thread drives it. Every helper is bounded by a
// timeout and throws std::runtime_error when the browser does not answer.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/browser_process.h"

namespace velonix::testing {

// One entry of /json/list.
struct ChromiumTarget {
  std::string id;
  std::string type;  // "page", "iframe", "browser_ui", ...
  std::string url;
  std::string title;
  std::string parent_id;  // for "iframe" targets
};

struct ChromiumOptions {
  std::vector<std::string> extra_args;  // e.g. --proxy-server=http://127.0.0.1:8137
  std::uint16_t port = 0;               // 0: the browser picks one
  std::chrono::milliseconds start_timeout{45000};
};

// The flags that keep a test Chromium headless, quiet (no background
// requests) and off every network but loopback, without the profile and
// DevTools ones: for a browser that Velonix's own launcher starts.
std::vector<std::string> QuietChromiumArgs();

class HeadlessChromium final : public HeadlessBrowser {
 public:
  explicit HeadlessChromium(ChromiumOptions options = {});
  // The Chromium whose DevTools endpoint answers on 127.0.0.1:port; throws
  // std::runtime_error when none does within `timeout`.
  static std::unique_ptr<HeadlessChromium> Attach(
      std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(45));

  // The browser program to start; empty when none is installed.
  [[nodiscard]] static std::string Program();
  [[nodiscard]] static bool Available() { return !Program().empty(); }

  [[nodiscard]] std::string Endpoint() const;  // "http://127.0.0.1:<port>"
  [[nodiscard]] const std::string& UserDataDir() const { return process_.Folder(); }

  // /json/list as the browser answers it (most recently activated first).
  [[nodiscard]] std::vector<ChromiumTarget> Targets();
  // The "page" targets only, in the browser's order.
  [[nodiscard]] std::vector<ChromiumTarget> Pages();

  // Opens a new tab on url (PUT /json/new?url); returns its target id.
  std::string OpenTab(const std::string& url);
  // Closes the tab (/json/close/<id>) and waits until it has left /json/list.
  void CloseTab(const std::string& id);
  // Brings the tab forward (/json/activate/<id>).
  void ActivateTab(const std::string& id);
  // Navigates the tab to url (Page.navigate over the tab's WebSocket).
  void Navigate(const std::string& id, const std::string& url);
  // Evaluates a JavaScript expression in the tab's main frame; the result's
  // value as JSON text ("\"complete\"", "3", "true", ...).
  std::string Evaluate(const std::string& id, const std::string& expression);
  // Sends one command to the tab over its own DevTools connection (the user's
  // input: Input.dispatchMouseEvent, Input.dispatchKeyEvent); its result.
  nlohmann::json CallPage(const std::string& id, const std::string& method, const nlohmann::json& params);
  // Waits until document.readyState is "complete" in the tab. False on timeout.
  bool WaitForLoad(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  struct AttachTag {};
  explicit HeadlessChromium(AttachTag) {}
  std::string Get(const std::string& target, const std::string& method = "GET");
  void Start(const ChromiumOptions& options);
  bool DevToolsAnswers();

  bool attached_ = false;
};

}  // namespace velonix::testing

// Skips the calling test when no Chromium is installed.
#define VELONIX_REQUIRE_CHROMIUM()                                                                   \
  do {                                                                                               \
    if (!::velonix::testing::HeadlessChromium::Available())                                          \
      GTEST_SKIP() << "Chromium is not installed (/usr/bin/chromium); run scripts/setup.sh to test " \
                      "the browser layer";                                                           \
  } while (0)

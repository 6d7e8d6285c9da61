// A headless Firefox for tests, watched over WebDriver BiDi.
//
// Starts /usr/bin/firefox-esr (or $VELONIX_FIREFOX) with --headless, a BiDi
// port chosen by the browser (or a fixed one), a fresh temporary profile whose
// user.js turns off first-run pages, telemetry, updates, background requests,
// captive-portal and safe-browsing checks, and sends every request that is
// not for loopback to a dead loopback proxy, so that it reaches no network.
// Test pages may open tabs (window.open) and close themselves. The
// constructor returns once the BiDi port accepts connections; it throws
// std::runtime_error when the browser does not come up within the start
// timeout. The destructor kills the browser (its whole process group) and
// removes the profile folder.
//
// Firefox takes one BiDi session at a time and the layer under test holds
// it, so tests drive their pages from the pages themselves (see the browser
// tests), not through a second session.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/browser_process.h"

namespace velonix::testing {

struct FirefoxOptions {
  std::vector<std::string> urls;                           // the tabs to start with (none: one blank tab)
  std::uint16_t port = 0;                                  // 0: the browser picks one
  std::vector<std::pair<std::string, std::string>> prefs;  // more user.js lines: name, JS value
  std::chrono::milliseconds start_timeout{45000};
};

// The user.js lines that keep a test Firefox quiet (no first-run pages,
// telemetry, updates or background requests), without the proxy ones: for a
// browser that Velonix's own launcher wires to its proxy.
std::vector<std::pair<std::string, std::string>> QuietFirefoxPrefs();

class HeadlessFirefox final : public HeadlessBrowser {
 public:
  explicit HeadlessFirefox(FirefoxOptions options = {});

  // The browser program to start; empty when none is installed.
  [[nodiscard]] static std::string Program();
  [[nodiscard]] static bool Available() { return !Program().empty(); }

  [[nodiscard]] std::string Endpoint() const;  // "ws://127.0.0.1:<port>/session"
  [[nodiscard]] const std::string& ProfileDir() const { return process_.Folder(); }

 private:
  void Start(const FirefoxOptions& options);
};

}  // namespace velonix::testing

// Skips the calling test when no Firefox is installed.
#define VELONIX_REQUIRE_FIREFOX()                                                                      \
  do {                                                                                                 \
    if (!::velonix::testing::HeadlessFirefox::Available())                                             \
      GTEST_SKIP() << "Firefox is not installed (/usr/bin/firefox-esr); run scripts/setup.sh to test " \
                      "the BiDi browser layer";                                                        \
  } while (0)

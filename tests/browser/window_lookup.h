// What a browser layer's latest round shows, as the browser tests look at it,
// and the wait for it round after round. Any layer: DevTools, BiDi, or the
// table's LayerUnderTest.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/browser.h"
#include "support/watchdog.h"

namespace velonix::testing {

// Waits, round after round of `layer`, until `condition` holds. A round or a
// read of the browser that never returns fails here, by name.
template <class Layer>
bool EventuallyOn(Layer& layer, const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  Watchdog dog(static_cast<int>(std::chrono::ceil<std::chrono::seconds>(timeout).count()) + 30,
               "waiting on the browser layer");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    layer.WaitForRound(std::chrono::seconds(5));
  }
  return condition();
}

// The windows' addresses, or an empty list while the browser cannot be read.
inline std::vector<std::string> WindowUrlsOf(BrowserWindows& windows) {
  std::vector<std::string> out;
  try {
    const long n = windows.Count();
    for (long i = 0; i < n; ++i) out.push_back(windows.Item(i)->LocationURL());
  } catch (const PlatformError&) {
    out.clear();
  }
  return out;
}

// The window showing `url` whose document was read and is complete, or null.
inline std::shared_ptr<BrowserWindow> LoadedWindowOf(BrowserWindows& windows, const std::string& url) {
  try {
    const long n = windows.Count();
    for (long i = 0; i < n; ++i) {
      auto window = windows.Item(i);
      if (window->LocationURL() != url) continue;
      if (!window->Busy() && window->Document()->url() == url) return window;
    }
  } catch (const PlatformError&) {
  }
  return nullptr;
}

// The window showing `url` that is still loading, or null.
inline std::shared_ptr<BrowserWindow> BusyWindowOf(BrowserWindows& windows, const std::string& url) {
  try {
    const long n = windows.Count();
    for (long i = 0; i < n; ++i) {
      auto window = windows.Item(i);
      if (window->LocationURL() == url && window->Busy()) return window;
    }
  } catch (const PlatformError&) {
  }
  return nullptr;
}

// Waits until the layer has read the page complete (and, when given, with its
// title: the browser reports a title a moment after the page shows it). The
// window last found, or null; `*in_time` says whether it came in time.
template <class Layer>
std::shared_ptr<BrowserWindow> WaitLoadedOn(Layer& layer, const std::string& url, const std::string& title,
                                            bool* in_time = nullptr) {
  std::shared_ptr<BrowserWindow> found;
  const bool ok = EventuallyOn(
      layer,
      [&] {
        found = LoadedWindowOf(layer, url);
        return found && (title.empty() || found->LocationName() == title);
      },
      std::chrono::seconds(30));
  if (in_time) *in_time = ok;
  return found;
}

inline std::vector<std::string> LinksOf(BrowserDocument& document) {
  std::vector<std::string> out;
  for (long i = 0; i < document.LinksLength(); ++i) out.push_back(document.Link(i));
  return out;
}

inline std::vector<std::string> FrameUrlsOf(BrowserDocument& document) {
  std::vector<std::string> out;
  for (long f = 0; f < document.FramesLength(); ++f) out.push_back(document.FrameDocument(f)->url());
  return out;
}

}  // namespace velonix::testing

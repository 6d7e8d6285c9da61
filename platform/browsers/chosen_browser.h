// Which browser layer an address names, and the layer itself.
//
// "http://host:port" is Chromium's DevTools endpoint, "ws://host:port/session"
// a WebDriver BiDi one (Firefox). A bare "host:port" is asked: first the
// DevTools listing (GET /json/version), then a WebSocket upgrade on /session
// (no session is opened: Firefox takes only one). ChosenBrowser asks on a
// thread of its own until one of them answers, then builds that layer and
// serves from it; until then it is an empty collection (Count() is 0).
//
// Threads: Count, Item, SetWindowPosition, SetEndpoint and Close are for one
// thread (the main thread); Kind and Connected may be called from any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/browser.h"
#include "platform/mutex.h"
#include "platform/net_address.h"
#include "platform/thread_annotations.h"

namespace velonix {

enum class BrowserKind { kUnknown, kDevTools, kBidi };

// The kind an address names by its form; kUnknown for a bare host:port.
// Throws PlatformError for what is no browser address at all.
BrowserKind KindOfAddress(const std::string& address);

// Asks host:port which protocol it speaks; kUnknown when neither answers
// within about `timeout` each.
BrowserKind ProbeBrowser(const std::string& host, std::uint16_t port,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

class ChosenBrowser final : public BrowserWindows {
 public:
  struct Options {
    std::string endpoint;
    std::chrono::milliseconds probe_interval{1000};  // while a bare host:port does not answer
    std::chrono::milliseconds poll_interval{300};    // the layer's own
  };

  // Throws PlatformError when the address is malformed.
  explicit ChosenBrowser(Options options);
  ~ChosenBrowser() override;
  ChosenBrowser(const ChosenBrowser&) = delete;
  ChosenBrowser& operator=(const ChosenBrowser&) = delete;

  long Count() override EXCLUDES(mutex_);
  std::shared_ptr<BrowserWindow> Item(long i) override EXCLUDES(mutex_);
  void SetWindowPosition(const std::string& hwnd) override EXCLUDES(mutex_);
  PointerLink LatestPointerLink() override EXCLUDES(mutex_);
  // Kept for every layer built from now on.
  void SetPointerListener(std::function<void()> listener) override EXCLUDES(mutex_);

  // Watches another address from now on (the launched browser's). Throws
  // PlatformError when it is malformed.
  void SetEndpoint(const std::string& endpoint) EXCLUDES(mutex_);
  // Drops the layer: a BiDi session ends, so that the browser takes the next
  // one. The collection is empty afterwards.
  void Close() EXCLUDES(mutex_);

  [[nodiscard]] BrowserKind Kind() const EXCLUDES(mutex_);
  // True when the layer reached the browser in its last round.
  [[nodiscard]] bool Connected() const EXCLUDES(mutex_);
  [[nodiscard]] std::string Endpoint() const EXCLUDES(mutex_);

 private:
  void StartLocked(const std::string& endpoint) REQUIRES(mutex_);
  // Builds the layer of that kind for the address (host:port, or the form
  // that names the kind).
  void BuildLocked(BrowserKind kind, const std::string& address) REQUIRES(mutex_);
  // The probe thread: asks `where` until one protocol answers there, while
  // the collection still watches `endpoint`.
  void ProbeMain(const HostPort& where, const std::string& endpoint) EXCLUDES(mutex_);
  void StopProbe() EXCLUDES(mutex_);

  const Options options_;
  mutable Mutex mutex_;
  std::string endpoint_ GUARDED_BY(mutex_);
  BrowserKind kind_ GUARDED_BY(mutex_) = BrowserKind::kUnknown;
  std::shared_ptr<BrowserWindows> layer_ GUARDED_BY(mutex_);
  std::function<bool()> connected_ GUARDED_BY(mutex_);
  std::function<void()> pointer_listener_ GUARDED_BY(mutex_);

  std::atomic<bool> stop_probe_{false};
  CondVar wake_;  // the probe's wait between questions, on mutex_
  std::thread probe_;
};

}  // namespace velonix

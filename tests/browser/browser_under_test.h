// One browser and its layer as the browser-layer table drives them: how to
// start the headless browser on given tabs, kill it and bring it back, make
// its layer, and the few things only one protocol can say.
//
// Tabs are driven by the pages themselves (ControlledPage below): Firefox
// takes one BiDi session and the layer holds it, and Chromium honours the
// same commands (window.open with its popup blocker off, window.close in a
// tab with one history entry), so both browsers go through one code path.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "browser_fixture.h"
#include "platform/bidi/bidi_browser.h"
#include "platform/browser.h"
#include "platform/devtools/devtools_browser.h"
#include "support/chromium.h"
#include "support/firefox.h"

namespace velonix::testing {

using namespace std::chrono_literals;

// A page that takes commands under `name`: it asks its origin for
// /cmd/<name> ("<seq> close", "<seq> go:<url>", "<seq> add:<href>",
// "<seq> open:<url>"), reports its visibility (/vis/<name>?visible|hidden)
// and says when it goes (/bye/<name>).
inline std::string ControlledPage(const std::string& name, const std::string& body) {
  return body + "<script>(() => { let done = 0; const name = '" + name + R"JS(';
  setInterval(async () => {
    try {
      const r = await fetch('/cmd/' + name, {cache: 'no-store'});
      if (!r.ok) return;
      const t = await r.text(), sp = t.indexOf(' '), seq = Number(t.slice(0, sp)), cmd = t.slice(sp + 1);
      if (!(seq > done)) return;
      done = seq;
      if (cmd === 'close') window.close();
      else if (cmd.startsWith('go:')) location.href = cmd.slice(3);
      else if (cmd.startsWith('add:')) {
        const a = document.createElement('a'); a.href = cmd.slice(4); document.body.appendChild(a);
      } else if (cmd.startsWith('open:')) window.open(cmd.slice(5), '_blank');
    } catch (e) {}
  }, 100);
  const report = () => fetch('/vis/' + name + '?' + document.visibilityState, {cache: 'no-store'}).catch(() => {});
  document.addEventListener('visibilitychange', report);
  report();
  addEventListener('pagehide', () => navigator.sendBeacon('/bye/' + name));
})();</script>)JS";
}

// The layer under test: the collection and what its reader last saw.
class LayerUnderTest : public BrowserWindows {
 public:
  [[nodiscard]] virtual bool Connected() const = 0;
  [[nodiscard]] virtual std::uint64_t Generation() const = 0;
  virtual bool WaitForRound(std::chrono::milliseconds timeout) = 0;
  // Why the newest round is not connected ("" before any round).
  [[nodiscard]] virtual std::string LatestError() const = 0;
  // Whether the newest round found nothing listening, where the layer tells
  // that apart from a browser that answers badly (DevTools only).
  [[nodiscard]] virtual std::optional<bool> LatestAbsent() const = 0;
};

template <class Layer>
class LayerOf final : public LayerUnderTest {
 public:
  explicit LayerOf(typename Layer::Options options) : layer_(std::move(options)) {}
  long Count() override { return layer_.Count(); }
  std::shared_ptr<BrowserWindow> Item(long i) override { return layer_.Item(i); }
  void SetWindowPosition(const std::string& hwnd) override { layer_.SetWindowPosition(hwnd); }
  PointerLink LatestPointerLink() override { return layer_.LatestPointerLink(); }
  bool Connected() const override { return layer_.Connected(); }
  std::uint64_t Generation() const override { return layer_.Generation(); }
  bool WaitForRound(std::chrono::milliseconds timeout) override { return layer_.WaitForRound(timeout); }
  std::string LatestError() const override {
    const auto latest = layer_.Latest();
    return latest ? latest->error : std::string();
  }
  std::optional<bool> LatestAbsent() const override {
    if constexpr (std::is_same_v<Layer, devtools::DevToolsBrowser>) {
      const auto latest = layer_.Latest();
      return latest ? std::optional<bool>(latest->absent) : std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  Layer& get() { return layer_; }

 private:
  Layer layer_;
};

class BrowserUnderTest {
 public:
  // Layer timing: kTest for a live browser, kQuick for endpoints that fail.
  // kEventsOnly: no round comes on a timer, only the browser's events start one.
  enum class Timing { kTest, kQuick, kEventsOnly };

  virtual ~BrowserUnderTest() = default;
  [[nodiscard]] virtual bool Installed() const = 0;
  // Starts the headless browser with exactly these tabs, in this order, on
  // `port` (0: the browser picks one). Throws std::runtime_error when it does
  // not come up.
  virtual void Start(const std::vector<std::string>& urls, std::uint16_t port = 0) = 0;
  virtual void Kill() = 0;
  virtual void Stop() = 0;
  [[nodiscard]] virtual std::uint16_t Port() const = 0;
  [[nodiscard]] virtual std::string Endpoint() const = 0;
  // The endpoint the layer would use for a browser at host:port.
  [[nodiscard]] virtual std::string EndpointAt(const std::string& host_port) const = 0;
  // What the layer asks an endpoint for first.
  [[nodiscard]] virtual std::string FirstRequestPath() const = 0;
  [[nodiscard]] virtual std::unique_ptr<LayerUnderTest> MakeLayer(const std::string& endpoint,
                                                                  Timing timing) const = 0;

  // A well-formed handle that names no tab.
  [[nodiscard]] virtual std::string UnknownHandle() const = 0;
  // Checks that `handle` is the protocol's own id of a tab showing `url`.
  virtual void ExpectHandleNamesTab(const std::string& handle, const std::string& url) = 0;
  // Checks what only this protocol reports about the layer's windows.
  virtual void ExpectProtocolView(LayerUnderTest& layer) = 0;
  // The url of the tab the browser lists first (its most recently activated),
  // where the protocol has such a list (DevTools).
  [[nodiscard]] virtual std::optional<std::string> ListedFirst() = 0;
  // Waits until no tab shows `url` in the browser's own list, where it has
  // one (DevTools). False on timeout.
  virtual bool WaitUnlisted(const std::string& url) = 0;
  // Checks that the cross-site frame of the tab showing `url` runs as a
  // target of its own, where the protocol shows that (DevTools).
  virtual void ExpectFrameIsItsOwnTarget(const std::string& url) = 0;
  // Checks the layer on an endpoint that is there but is no browser.
  virtual void ExpectNotABrowser(LayerUnderTest& layer, const std::string& what) = 0;
  // Before its first round the DevTools layer does not know yet and throws;
  // the BiDi layer reports no windows.
  [[nodiscard]] virtual bool CountThrowsBeforeFirstRound() const = 0;

  // The user's own input in the tab showing `url`, through the protocol:
  // the pointer moves to (x, y), a button goes down there, or the Tab key
  // moves the focus. `layer` is the layer on the browser (BiDi: its session
  // is the only one). Empty when done, else why it cannot be.
  enum class Input { kMove, kPress, kTab };
  virtual std::string UserInput(LayerUnderTest& layer, const std::string& url, Input input, int x, int y) = 0;
};

// The layer on `endpoint` with the timing asked; a live browser's layer has
// its safety round every `safety_interval`.
template <class Layer>
std::unique_ptr<LayerUnderTest> MakeLayerOf(const std::string& endpoint, BrowserUnderTest::Timing timing,
                                            std::chrono::milliseconds safety_interval) {
  using Options = typename Layer::Options;
  if (timing == BrowserUnderTest::Timing::kQuick)
    return std::make_unique<LayerOf<Layer>>(QuickLayerOptions<Options>(endpoint));
  auto options = TestLayerOptions<Options>(endpoint, safety_interval);
  if (timing == BrowserUnderTest::Timing::kEventsOnly)
    options.poll_interval = options.safety_interval = std::chrono::hours(1);
  return std::make_unique<LayerOf<Layer>>(options);
}

class ChromiumUnderTest final : public BrowserUnderTest {
 public:
  bool Installed() const override { return HeadlessChromium::Available(); }

  void Start(const std::vector<std::string>& urls, std::uint16_t port) override {
    ChromiumOptions options;
    options.port = port;
    options.extra_args = {"--disable-popup-blocking"};  // the pages open tabs themselves
    chromium_ = std::make_unique<HeadlessChromium>(options);
    // Headless Chromium takes one address on its command line: open the
    // others as tabs and close the start tab once they are there.
    const auto start = chromium_->Pages();
    for (const auto& url : urls) chromium_->OpenTab(url);
    if (!urls.empty())
      for (const auto& page : start) chromium_->CloseTab(page.id);
  }
  void Kill() override { chromium_->Kill(); }
  void Stop() override { chromium_.reset(); }
  std::uint16_t Port() const override { return chromium_->port(); }
  std::string Endpoint() const override { return chromium_->Endpoint(); }
  std::string EndpointAt(const std::string& host_port) const override { return "http://" + host_port; }
  std::string FirstRequestPath() const override { return "/json/list"; }

  std::unique_ptr<LayerUnderTest> MakeLayer(const std::string& endpoint, Timing timing) const override {
    return MakeLayerOf<devtools::DevToolsBrowser>(endpoint, timing, browsers::kSafetyInterval);
  }

  std::string UnknownHandle() const override { return "0123456789ABCDEF0123456789ABCDEF"; }
  void ExpectHandleNamesTab(const std::string& handle, const std::string& url) override {
    std::vector<std::string> ids;
    for (const auto& page : chromium_->Pages())
      if (page.url == url) ids.push_back(page.id);
    EXPECT_THAT(ids, ::testing::Contains(handle)) << url;
  }
  void ExpectProtocolView(LayerUnderTest& layer) override {
    // Only "page" targets count, not the browser's internal "browser_ui" pages.
    EXPECT_EQ(layer.Count(), static_cast<long>(chromium_->Pages().size()));
  }
  std::optional<std::string> ListedFirst() override {
    const auto pages = chromium_->Pages();
    return pages.empty() ? std::string() : pages.front().url;
  }
  bool WaitUnlisted(const std::string& url) override {
    return HeadlessChromium::WaitFor([&] {
      for (const auto& page : chromium_->Pages())
        if (page.url == url) return false;
      return true;
    });
  }
  void ExpectFrameIsItsOwnTarget(const std::string& url) override {
    std::string id;
    for (const auto& page : chromium_->Pages())
      if (page.url == url) id = page.id;
    bool own_target = false;
    for (const auto& target : chromium_->Targets())
      if (target.type == "iframe" && target.parent_id == id) own_target = true;
    EXPECT_TRUE(own_target) << url;
  }
  void ExpectNotABrowser(LayerUnderTest& layer, const std::string& what) override {
    // The DevTools layer tells a browser that answers badly from none at all.
    EXPECT_THROW(layer.Count(), PlatformError) << what;
    EXPECT_EQ(layer.LatestAbsent(), std::optional<bool>(false)) << what;
  }
  bool CountThrowsBeforeFirstRound() const override { return true; }

  std::string UserInput(LayerUnderTest&, const std::string& url, Input input, int x, int y) override {
    std::string id;
    for (const auto& page : chromium_->Pages())
      if (page.url == url) id = page.id;
    if (id.empty()) return "no tab shows " + url;
    if (input == Input::kTab) {
      for (const char* type : {"rawKeyDown", "keyUp"})
        chromium_->CallPage(id, "Input.dispatchKeyEvent",
                            {{"type", type}, {"key", "Tab"}, {"code", "Tab"}, {"windowsVirtualKeyCode", 9}});
      return {};
    }
    chromium_->CallPage(id, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
    if (input == Input::kPress)
      chromium_->CallPage(
          id, "Input.dispatchMouseEvent",
          {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
    return {};
  }

  HeadlessChromium& chromium() { return *chromium_; }

 private:
  std::unique_ptr<HeadlessChromium> chromium_;
};

class FirefoxUnderTest final : public BrowserUnderTest {
 public:
  bool Installed() const override { return HeadlessFirefox::Available(); }

  void Start(const std::vector<std::string>& urls, std::uint16_t port) override {
    FirefoxOptions options;
    options.urls = urls;
    options.port = port;
    firefox_ = std::make_unique<HeadlessFirefox>(options);
  }
  void Kill() override { firefox_->Kill(); }
  void Stop() override { firefox_.reset(); }
  std::uint16_t Port() const override { return firefox_->port(); }
  std::string Endpoint() const override { return firefox_->Endpoint(); }
  std::string EndpointAt(const std::string& host_port) const override {
    return "ws://" + host_port + "/session";
  }
  std::string FirstRequestPath() const override { return "/session"; }

  std::unique_ptr<LayerUnderTest> MakeLayer(const std::string& endpoint, Timing timing) const override {
    return MakeLayerOf<bidi::BidiBrowser>(endpoint, timing, 2s);
  }

  std::string UnknownHandle() const override { return "0123456789abcdef-no-such-context"; }
  void ExpectHandleNamesTab(const std::string& handle, const std::string& url) override {
    // A context id; Firefox has no list of its own to look it up in.
    EXPECT_TRUE(bidi::IsSafeContextId(handle)) << handle << " for " << url;
  }
  void ExpectProtocolView(LayerUnderTest& layer) override {
    auto& bidi = dynamic_cast<LayerOf<bidi::BidiBrowser>&>(layer).get();
    const auto events = bidi.SubscribedEvents();
    for (const char* event : {"browsingContext.contextCreated", "browsingContext.contextDestroyed",
                              "browsingContext.navigationStarted", "browsingContext.load"})
      EXPECT_NE(std::find(events.begin(), events.end(), event), events.end()) << event;
  }
  // BiDi has no list of its own to reorder.
  std::optional<std::string> ListedFirst() override { return std::nullopt; }
  bool WaitUnlisted(const std::string&) override { return true; }
  // A BiDi context is one whichever process it runs in.
  void ExpectFrameIsItsOwnTarget(const std::string&) override {}
  void ExpectNotABrowser(LayerUnderTest& layer, const std::string& what) override {
    EXPECT_EQ(layer.Count(), 0) << what;
  }
  bool CountThrowsBeforeFirstRound() const override { return false; }

  // Firefox takes one session and the layer holds it: the input goes over
  // the layer's.
  std::string UserInput(LayerUnderTest& layer, const std::string& url, Input input, int x, int y) override {
    std::string context;
    const long n = layer.Count();
    for (long i = 0; i < n; ++i)
      if (const auto window = layer.Item(i); window->LocationURL() == url) context = window->ParentHwnd();
    if (context.empty()) return "no tab shows " + url;
    nlohmann::json sources;
    if (input == Input::kTab) {
      sources = {{{"type", "key"},
                  {"id", "keyboard"},
                  {"actions",
                   {{{"type", "keyDown"}, {"value", "\uE004"}}, {{"type", "keyUp"}, {"value", "\uE004"}}}}}};
    } else {
      nlohmann::json steps = {{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}}};
      if (input == Input::kPress) steps.push_back({{"type", "pointerDown"}, {"button", 0}});
      sources = {{{"type", "pointer"},
                  {"id", "mouse"},
                  {"parameters", {{"pointerType", "mouse"}}},
                  {"actions", steps}}};
    }
    dynamic_cast<LayerOf<bidi::BidiBrowser>&>(layer).get().PerformActions(context, sources.dump());
    return {};
  }

  HeadlessFirefox& firefox() { return *firefox_; }

 private:
  std::unique_ptr<HeadlessFirefox> firefox_;
};

}  // namespace velonix::testing

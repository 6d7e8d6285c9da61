// What a browser layer's reader saw of the browser in one round: the
// immutable snapshot both layers (DevTools, BiDi) publish and serve the core
// from, the caps that bound a hostile page in it, and the settings both
// layers take.
//
// A snapshot and everything reached from it is never changed once published,
// so any thread may read it without a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velonix::browsers {

inline constexpr std::size_t kMaxLinks = 20000;
// How long the page may spend gathering one document's links; what it has by
// then is kept, in document order.
inline constexpr std::chrono::milliseconds kMaxGatherTime{500};
inline constexpr std::size_t kMaxLinkLength = 8192;
inline constexpr std::size_t kMaxFrames = 64;    // per window
inline constexpr int kMaxFrameDepth = 4;         // the top document is depth 0
inline constexpr std::size_t kMaxWindows = 500;  // windows beyond are left out
inline constexpr std::size_t kMaxTitle = 4096;   // bytes
// How long Count() keeps serving the snapshot it pinned: longer than a pass,
// shorter than the shortest refresh interval (200 ms).
inline constexpr std::chrono::milliseconds kPinTime{100};
// Every document is read again after this long, events or not (a script may
// add links after the load).
inline constexpr std::chrono::milliseconds kSafetyInterval{10000};
// How long a reader with nothing left to read waits for an event before its
// next round.
inline constexpr std::chrono::milliseconds kIdleRound{2000};

// What the reader saw of one document itself.
struct DocumentData {
  std::string url;
  std::string ready_state;
  std::vector<std::string> links;
  std::string fingerprint;          // of the links, as the page computed it (DevTools)
  std::string title;                // the document's own (BiDi; DevTools has the target's)
  std::vector<std::string> frames;  // child context ids in document order (BiDi)
  // The browser's own page for a load that failed (BiDi): it has no links,
  // its url is the address asked for, and it is as loaded as it will get.
  bool error_page = false;
  [[nodiscard]] bool Settled() const { return error_page || ready_state == "complete"; }
};

// A document with its frames.
struct DocumentTree {
  std::shared_ptr<const DocumentData> data;
  struct Frame {
    std::shared_ptr<const DocumentTree> document;  // null: could not be read
    std::string error;
  };
  std::vector<Frame> frames;
  std::string frames_error;  // when set, the frames could not be read at all
};

// What the reader saw of one window (a page target, a top-level context).
struct WindowData {
  std::string id;                                // ParentHwnd
  std::string url;                               // LocationURL
  std::string title;                             // LocationName
  std::shared_ptr<const DocumentTree> document;  // null: not read (see error)
  std::string error;
};

// One round's view of the browser.
struct BrowserSnapshot {
  bool connected = false;
  // Nothing listens at the address: no windows. DevTools tells this apart
  // from a browser that answers badly; BiDi does not.
  bool absent = false;
  std::string error;  // why not connected
  std::uint64_t generation = 0;
  std::chrono::microseconds read_time{0};  // how long the reader took for it
  std::size_t documents_read = 0;          // documents read in this round (BiDi counts them)
  std::vector<std::shared_ptr<const WindowData>> windows;
  // Windows on their way to another document (the old one may still answer
  // "complete"), by id: busy.
  std::set<std::string> navigating;
};

// The settings of a layer; each layer's Options gives its own endpoint and
// poll interval.
struct LayerOptions {
  LayerOptions(std::string default_endpoint, std::chrono::milliseconds default_poll_interval)
      : endpoint(std::move(default_endpoint)), poll_interval(default_poll_interval) {}

  std::string endpoint;
  // How soon the next round comes when no event starts one (each layer says).
  std::chrono::milliseconds poll_interval;
  std::chrono::milliseconds retry_interval{1000};  // while no browser answers
  std::chrono::milliseconds call_timeout{2000};
  std::chrono::milliseconds slow_call_timeout{300};  // for a page that timed out last round
  std::chrono::milliseconds safety_interval = kSafetyInterval;
};

}  // namespace velonix::browsers

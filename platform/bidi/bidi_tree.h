// Reading WebDriver BiDi's answers and events into what the BiDi layer keeps:
// the context tree, the documents read by script, the events' meaning for a
// context, and the windows of a snapshot.
//
// Pure functions: the reader thread (bidi_reader.h) asks the browser and
// keeps the state from round to round; these read its answers and put the
// windows together, so every rule about what a page may hand us is here:
// safe context ids, frame depth and count, link count and length, title
// length, window count, and Firefox's error pages. A malformed answer is an
// error for what it describes (the tree, a window, a frame), never a crash.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/bidi/bidi_connection.h"
#include "platform/browsers/browser_snapshot.h"

namespace velonix::bidi {

// True when every character may appear in a browsing context id
// ([A-Za-z0-9_{}-], 1..128).
bool IsSafeContextId(std::string_view id);

// Firefox's own page in place of one that could not be loaded
// (about:neterror, about:certerror); it never reaches readyState "complete".
bool IsErrorPage(std::string_view url);

// The events that may change what a context shows, each subscribed to on
// its own (an event the browser does not know fails its whole subscription):
// the first kNeededEvents are needed, the others are taken where the browser
// knows them.
extern const std::vector<std::string> kWatchedEvents;
inline constexpr std::size_t kNeededEvents = 3;

// The answers to one session.subscribe per event of `asked` (in that order):
// the events now subscribed, and those without an answer yet (asked again
// later). One the browser refused is left out, unless it is needed: that
// throws PlatformError.
struct Subscriptions {
  std::vector<std::string> confirmed;
  std::vector<std::string> unanswered;
};
Subscriptions ReadSubscriptions(const std::vector<std::string>& asked,
                                const std::vector<BidiCommand>& answers);
// True when none of the needed events is among `unconfirmed`.
bool NeededConfirmed(const std::vector<std::string>& unconfirmed);

// One browsing context of the tree.
struct Context {
  std::string url;
  std::string parent;                 // empty: a top-level context
  std::vector<std::string> children;  // in the browser's order
};

// A browsingContext.getTree result: every context with a safe id, once,
// depth first; at most kMaxWindows top-level ones and 4 * kMaxWindows
// below, kMaxFrames children each, nothing below kMaxFrameDepth.
struct ContextTree {
  std::unordered_map<std::string, Context> contexts;  // by context id
  std::vector<std::string> tops;                      // top-level ids, in the browser's order
};
// Throws PlatformError when the result has no "contexts" array.
ContextTree ParseContextTree(const nlohmann::json& result);

// What one event says about a context.
struct ContextEvent {
  enum class Kind {
    kNone,        // nothing for us
    kChange,      // a browsingContext event: the tree and the context may have changed
    kFetchError,  // a request failed; it may end the context's navigation
  };
  Kind kind = Kind::kNone;
  std::string context;
  std::string parent;      // the context's parent, when the event names one
  std::string navigation;  // the navigation started, or the failed request's
  bool destroyed = false;
  // From the start of a navigation until its load the window is busy,
  // although the old document may still answer "complete".
  bool navigation_started = false;
  bool navigation_ended = false;
};
ContextEvent ParseEvent(const BidiEvent& event);

// The script.evaluate that reads the document of `context` in our sandbox
// realm, out of reach of the page's scripts: its data, then the window of
// each frame in document order.
BidiCommand DocumentReadCommand(const std::string& context);

// The document that read answered (`result`, or the call's error), or null
// with `error` set. `address` is the context's: a Firefox error page stands
// for it, without the links of its own.
std::shared_ptr<const browsers::DocumentData> ParseDocumentRead(const std::optional<nlohmann::json>& result,
                                                                const std::string& call_error,
                                                                std::string& error,
                                                                const std::string& address);

// What the reader has of one context's document.
struct DocumentRead {
  std::shared_ptr<const browsers::DocumentData> data;  // null: not read (see error)
  std::string error;
  bool slow = false;  // its last read timed out
};
using DocumentReads = std::unordered_map<std::string, DocumentRead>;  // by context id

// The contexts of the web-page windows in `order` (and their frames, depth
// first) whose document is to be read this round: never read, unreadable,
// `stale` or not settled yet.
std::vector<std::string> ContextsToRead(const ContextTree& tree, const std::vector<std::string>& order,
                                        const DocumentReads& reads, const std::set<std::string>& stale);

// A navigation started and not ended yet.
struct Navigation {
  std::string id;  // the browser's, empty when it gave none
  std::chrono::steady_clock::time_point started;
};
// The navigations on their way, by context id.
using Navigations = std::unordered_map<std::string, Navigation>;

// The windows of a snapshot, in `order`, at most kMaxWindows: a context that
// is no web page is a window with an error, the others carry their document
// with its frames in the order the document gave them, at most kMaxFrames.
// Where a document's frames and the tree disagree, one of them is older:
// that document goes into `stale` (and `tree_stale` is set when the tree
// lacks a frame), to be read again.
struct Windows {
  std::vector<std::shared_ptr<const browsers::WindowData>> windows;
  std::set<std::string> navigating;  // the windows of `order` that are on their way
  std::set<std::string> stale;
  bool tree_stale = false;
};
Windows BuildWindows(const ContextTree& tree, const std::vector<std::string>& order,
                     const DocumentReads& reads, const Navigations& navigating);

}  // namespace velonix::bidi

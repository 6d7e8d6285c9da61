#include <algorithm>
#include <unordered_map>
#include <utility>

#include "platform/browsers/page_reading.h"
#include "platform/devtools/devtools_reader.h"
#include "platform/platform_error.h"

namespace velonix::devtools {

namespace {

using json = nlohmann::json;
using browsers::StringField;

// The isolated world our reads run in: the page's own scripts cannot change
// what document.links or readyState answer there.
constexpr const char* kWorldName = "velonix";

// Reads one document, bounded in what it returns whatever the page holds.
// `known` is the fingerprint of the links as last read; when they are the
// same, only the fingerprint comes back.
const std::string kReadDocument = "((known) => {" + browsers::GatherLinksScript() + R"JS(
  let hash = 0x811c9dc5;
  for (const link of links) {
    for (let c = 0; c < link.length; c++) hash = Math.imul(hash ^ link.charCodeAt(c), 0x01000193);
    hash = Math.imul(hash ^ 10, 0x01000193);
  }
  const fingerprint = links.length + ":" + (hash >>> 0).toString(16);
  const url = String(document.URL), readyState = String(document.readyState);
  if (fingerprint === known) return {url, readyState, fingerprint, same: true};
  return {url, readyState, fingerprint, links};
}))JS";

// Orders frame owner elements (the arguments) in document order; returns
// their argument indices.
constexpr const char* kOrderOwners = R"JS(function(...owners) {
  const order = owners.map((_, i) => i);
  order.sort((a, b) => a === b ? 0 :
      (owners[a].compareDocumentPosition(owners[b]) & Node.DOCUMENT_POSITION_FOLLOWING) ? -1 : 1);
  return order;
})JS";

CdpCommand Command(std::string method, json params, const std::string& session) {
  CdpCommand command;
  command.method = std::move(method);
  command.params = std::move(params);
  command.session = session;
  return command;
}

}  // namespace

bool DevToolsReader::EnablePageEvents(const std::string& session) {
  std::vector<CdpCommand> commands = {
      Command("Page.enable", json::object(), session),
      // No Runtime.enable: with it every page's load pays for script
      // contexts and console messages reported to us.
      Command("Page.setLifecycleEventsEnabled", {{"enabled", true}}, session)};
  try {
    CallMany(commands);
  } catch (const PlatformError&) {
    return false;
  }
  return commands[0].error.empty() && commands[1].error.empty();
}

std::shared_ptr<const TargetAnswers> DevToolsReader::ReadPage(const std::string& id) {
  // Events may drop sessions, so they are handled before a session is
  // looked up, never while one is held.
  HandleEvents();
  auto found = pages_.find(id);
  if (found == pages_.end()) {
    const json attached = conn_->Call("Target.attachToTarget", {{"targetId", id}, {"flatten", true}}, {},
                                      options_.call_timeout);
    const std::string session = StringField(attached, "sessionId");
    if (session.empty()) throw PlatformError("the browser gave no session for page " + id);
    PageSession fresh;
    fresh.session = session;
    pages_.emplace(id, std::move(fresh));
    if (!EnablePageEvents(session)) {
      // A page that does not report its navigations would look idle while
      // it loads: it is attached afresh at its next read.
      Detach(session);
      ForgetPageSession(session);
      throw PlatformError("page " + id + " did not switch its events on in time");
    }
    SetAutoAttach(session);
    HandleEvents();
    found = pages_.find(id);
    if (found == pages_.end()) throw PlatformError("the page closed while it was read");
  }
  PageSession& page = found->second;
  slow_ = page.slow;
  timed_out_ = false;
  std::size_t budget = kMaxFrames;
  try {
    auto answers = ReadTarget(page.session, 0, budget, &page);
    page.slow = timed_out_;
    return answers;
  } catch (const PlatformError&) {
    page.slow = timed_out_;
    if (!timed_out_ && conn_ && !conn_->Broken()) {
      // Perhaps the session went stale: attach afresh next round.
      const std::string session = page.session;
      Detach(session);
      ForgetPageSession(session);
    }
    throw;
  }
}

json DevToolsReader::Call(const std::string& method, json params, const std::string& session) {
  try {
    return conn_->Call(method, std::move(params), session, Timeout());
  } catch (const PlatformError& error) {
    if (std::string_view(error.what()).find("no answer in time") != std::string_view::npos) timed_out_ = true;
    throw;
  }
}

void DevToolsReader::CallMany(std::vector<CdpCommand>& commands) {
  if (commands.empty()) return;
  conn_->CallMany(commands, Timeout());
  for (const auto& command : commands)
    if (command.error == "no answer in time") timed_out_ = true;
}

std::shared_ptr<const TargetAnswers> DevToolsReader::ReadTarget(const std::string& session, int root_depth,
                                                                std::size_t& budget, PageSession* page) {
  auto answers = std::make_shared<TargetAnswers>();
  if (page && !page->events_since_tree && !page->frame_tree.is_null()) {
    answers->frame_tree = page->frame_tree;
  } else {
    // Cleared first: an event handled during the reads below asks again.
    if (page) page->events_since_tree = false;
    answers->frame_tree = Call("Page.getFrameTree", json::object(), session);
    if (page) page->frame_tree = answers->frame_tree;
  }
  // The pointer listener goes into our world of a document with its first
  // read: one there from the document's start would cost every page's load,
  // and a page's links are known only once it is read.
  static const std::string kListen =
      "(" + browsers::PointerWatchFunction() + ")((m) => globalThis." + kPointerBinding + "(m));\n";
  std::size_t remaining = budget + 1;
  const FrameNode root = ParseFrameTree(answers->frame_tree, root_depth, remaining);
  const auto frames = FramesInOrder(root, root_depth);
  budget -= std::min(budget, frames.size() - 1);

  // Each frame's document is read in a world of our own, made once per
  // document; a world that has gone meanwhile is made again at once.
  std::unordered_map<std::string, std::int64_t> contexts;
  std::vector<std::size_t> todo(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) todo[i] = i;
  for (int attempt = 0; attempt < 2 && !todo.empty(); ++attempt) {
    std::vector<CdpCommand> make;
    std::vector<std::size_t> made;
    std::vector<bool> reused(frames.size(), false);
    for (const std::size_t i : todo) {
      const FrameNode& node = *frames[i].first;
      const auto world = worlds_.find(node.id);
      if (attempt == 0 && world != worlds_.end() && !node.loader.empty() &&
          world->second.loader == node.loader) {
        contexts[node.id] = world->second.context;
        reused[i] = true;
        continue;
      }
      made.push_back(i);
      make.push_back(
          Command("Page.createIsolatedWorld", {{"frameId", node.id}, {"worldName", kWorldName}}, session));
    }
    CallMany(make);
    for (std::size_t k = 0; k < made.size(); ++k) {
      const FrameNode& node = *frames[made[k]].first;
      const auto& result = make[k].result;
      if (!result || !result->contains("executionContextId") ||
          !(*result)["executionContextId"].is_number_integer()) {
        answers->frames[node.id].error = make[k].error.empty() ? "no execution context" : make[k].error;
        contexts.erase(node.id);
        continue;
      }
      const auto context = (*result)["executionContextId"].get<std::int64_t>();
      contexts[node.id] = context;
      if (worlds_.size() >= kMaxWorlds) worlds_.clear();  // those of closed pages go too
      worlds_[node.id] = World{node.loader, context};
    }
    // Without Runtime.enable a binding reaches only the worlds there when it
    // is added: new ones get it ahead of the reads that put the listener in
    // (the session takes our calls in order). It exists in our worlds only,
    // so only our listener can call it.
    std::vector<CdpCommand> reads;
    if (!make.empty())
      reads.push_back(Command("Runtime.addBinding",
                              {{"name", kPointerBinding}, {"executionContextName", kWorldName}}, session));
    const std::size_t first_read = reads.size();
    std::vector<std::size_t> read_of;
    for (const std::size_t i : todo) {
      const auto context = contexts.find(frames[i].first->id);
      if (context == contexts.end()) continue;
      read_of.push_back(i);
      // A frame whose document has not changed since its last read answers
      // in a few bytes.
      std::string known;
      const auto previous = documents_.find(frames[i].first->id);
      if (previous != documents_.end() && previous->second.loader == frames[i].first->loader &&
          !frames[i].first->loader.empty()) {
        known = previous->second.data->fingerprint;
        answers->frames[frames[i].first->id].previous = previous->second.data;
      }
      reads.push_back(Command("Runtime.evaluate",
                              {{"expression", kListen + kReadDocument + "(" + json(known).dump() + ")"},
                               {"contextId", context->second},
                               {"returnByValue", true},
                               {"silent", true},
                               {"timeout", 1000}},
                              session));
    }
    CallMany(reads);
    std::vector<std::size_t> retry;
    for (std::size_t k = first_read; k < reads.size(); ++k) {
      const std::size_t i = read_of[k - first_read];
      const std::string& id = frames[i].first->id;
      if (!reads[k].result && reused[i] && reads[k].error != "no answer in time") {
        worlds_.erase(id);
        contexts.erase(id);
        retry.push_back(i);
        continue;
      }
      FrameAnswer& answer = answers->frames[id];
      answer.evaluated = std::move(reads[k].result);
      answer.error = reads[k].error;
    }
    todo = std::move(retry);
  }
  if (!conn_ || conn_->Broken()) throw PlatformError("the browser connection was lost");

  // The cross-site frames, and the order of the frames beside them.
  for (const auto& [node, depth] : frames) {
    if (depth >= kMaxFrameDepth || stop_.load()) continue;
    std::vector<std::string> ids;
    for (const auto& child : node->children) ids.push_back(child.id);
    bool any_remote = false;
    for (const auto& [target_id, child] : children_) {
      if (child.parent_frame != node->id) continue;
      any_remote = true;
      ids.push_back(target_id);
      TargetAnswers::Remote remote{target_id, node->id, nullptr, {}};
      if (budget == 0) {
        remote.error = "too many frames";
      } else {
        --budget;
        try {
          remote.answers = ReadTarget(child.session, depth + 1, budget);
        } catch (const PlatformError& error) {
          remote.error = error.what();
        }
      }
      answers->remote.push_back(std::move(remote));
    }
    const auto context = contexts.find(node->id);
    if (any_remote && ids.size() > 1 && context != contexts.end())
      if (auto order = OrderChildren(session, context->second, ids)) answers->child_order[node->id] = *order;
  }
  return answers;
}

std::optional<std::vector<std::string>> DevToolsReader::OrderChildren(const std::string& session,
                                                                      std::int64_t context,
                                                                      const std::vector<std::string>& ids) {
  std::vector<CdpCommand> owners;
  for (const auto& id : ids) owners.push_back(Command("DOM.getFrameOwner", {{"frameId", id}}, session));
  CallMany(owners);
  std::vector<CdpCommand> nodes;
  for (const auto& owner : owners) {
    if (!owner.result || !owner.result->contains("backendNodeId")) return std::nullopt;
    nodes.push_back(Command("DOM.resolveNode",
                            {{"backendNodeId", (*owner.result)["backendNodeId"]},
                             {"executionContextId", context},
                             {"objectGroup", "velonix-frames"}},
                            session));
  }
  CallMany(nodes);
  json arguments = json::array();
  bool resolved = true;
  for (const auto& node : nodes) {
    const std::string object_id =
        node.result ? StringField(node.result->value("object", json::object()), "objectId") : "";
    if (object_id.empty()) resolved = false;
    arguments.push_back({{"objectId", object_id}});
  }
  std::optional<json> order;
  if (resolved) {
    try {
      const json answer = Call("Runtime.callFunctionOn",
                               {{"functionDeclaration", kOrderOwners},
                                {"executionContextId", context},
                                {"arguments", arguments},
                                {"returnByValue", true},
                                {"silent", true}},
                               session);
      order = answer.value("result", json::object()).value("value", json());
    } catch (const PlatformError&) {
    }
  }
  try {
    Call("Runtime.releaseObjectGroup", {{"objectGroup", "velonix-frames"}}, session);
  } catch (const PlatformError&) {
  }
  if (!order || !order->is_array() || order->size() != ids.size()) return std::nullopt;
  std::vector<std::string> sorted;
  std::vector<bool> used(ids.size(), false);
  for (const auto& index : *order) {
    if (!index.is_number_integer()) return std::nullopt;
    const auto i = index.get<std::int64_t>();
    if (i < 0 || static_cast<std::size_t>(i) >= ids.size() || used[static_cast<std::size_t>(i)])
      return std::nullopt;
    used[static_cast<std::size_t>(i)] = true;
    sorted.push_back(ids[static_cast<std::size_t>(i)]);
  }
  return sorted;
}

}  // namespace velonix::devtools

#include "platform/bidi/bidi_reader.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/browsers/page_reading.h"
#include "platform/platform_error.h"

namespace velonix::bidi {

namespace {

using json = nlohmann::json;
using browsers::BrowserSnapshot;

constexpr std::chrono::milliseconds kSessionTimeout{15000};
// Our pointer watch's messages; only our sandbox holds the channel.
constexpr const char* kPointerChannel = "velonix.pointer";
constexpr const char* kSandbox = "velonix";

json PointerChannelArgument() {
  return {{"type", "channel"}, {"value", {{"channel", kPointerChannel}, {"ownership", "none"}}}};
}

}  // namespace

BidiReader::BidiReader(const Endpoint& endpoint, const browsers::LayerOptions& options,
                       const std::atomic<bool>& stop,
                       std::function<void(browser_socket::RpcConnection*)> attach, PointerReport pointer)
    : endpoint_(endpoint),
      options_(options),
      stop_(stop),
      attach_(std::move(attach)),
      pointer_(std::move(pointer)) {}

std::shared_ptr<BrowserSnapshot> BidiReader::Round() {
  auto snapshot = std::make_shared<BrowserSnapshot>();
  try {
    Connect();
  } catch (const PlatformError& error) {
    Disconnect();
    snapshot->error = error.what();
    return snapshot;
  }
  try {
    HandleEvents();
    const auto now = Clock::now();
    if (now - last_safety_ >= options_.safety_interval) {
      last_safety_ = now;
      tree_dirty_ = true;
      for (const auto& [id, read] : reads_) dirty_.insert(id);
      // A navigation that no event ended in a whole interval (an event
      // lost) ends here: it cannot stay busy for ever. One just started is
      // a page still on its way.
      std::erase_if(navigating_, [&](const auto& navigation) {
        return now - navigation.second.started >= options_.safety_interval;
      });
      if (!unconfirmed_.empty()) Subscribe();
    }
    if (!events_confirmed_) tree_dirty_ = true;
    if (tree_dirty_) FetchTree();
    if (watch_open_documents_) WatchOpenDocuments();
    snapshot->documents_read = ReadDocuments();
  } catch (const PlatformError&) {
    // A slow answer is no reason to give up a live session (it could not be
    // had again): what was read before serves, and the next round retries.
  }
  if (!Live()) {
    Disconnect();
    snapshot->error = "the browser connection was lost";
    return snapshot;
  }
  if (tree_dirty_ && tree_.contexts.empty()) {
    snapshot->error = "the browser's windows could not be read yet";
    return snapshot;
  }
  snapshot->connected = true;
  Windows built = BuildWindows(tree_, order_, reads_, navigating_);
  snapshot->windows = std::move(built.windows);
  snapshot->navigating = std::move(built.navigating);
  // Documents whose frames the tree does not match yet are read again.
  dirty_.insert(built.stale.begin(), built.stale.end());
  if (built.tree_stale) tree_dirty_ = true;
  return snapshot;
}

bool BidiReader::Pending() const {
  return tree_dirty_ || !events_confirmed_ || watch_open_documents_ ||
         !ContextsToRead(tree_, order_, reads_, dirty_).empty();
}

void BidiReader::Wait(Clock::time_point until) {
  if (!Live()) return;
  conn_->WaitForEvents(until);
  HandleEvents();
}

void BidiReader::Close() {
  if (Live()) conn_->EndSession(std::chrono::milliseconds(300));
  Disconnect();
}

std::string BidiReader::Activate(const std::string& id) {
  if (!Live()) return "no browser at " + options_.endpoint;
  std::vector<BidiCommand> one(1);
  one[0].method = "browsingContext.activate";
  one[0].params = {{"context", id}};
  try {
    conn_->CallMany(one, options_.call_timeout);
  } catch (const PlatformError& error) {
    return error.what();
  }
  // A context that has closed meanwhile is left alone, as SetWindowPos
  // leaves a destroyed window.
  if (one[0].result || one[0].error_code == "no such frame") return {};
  return "the browser refused to bring the window forward (" + one[0].error + ")";
}

std::string BidiReader::PerformActions(const std::string& id, const std::string& actions) {
  if (!Live()) return "no browser at " + options_.endpoint;
  json sources = json::parse(actions, nullptr, false);
  if (!sources.is_array()) return "the input is no JSON array";
  std::vector<BidiCommand> one(1);
  one[0].method = "input.performActions";
  one[0].params = {{"context", id}, {"actions", std::move(sources)}};
  try {
    conn_->CallMany(one, options_.call_timeout);
  } catch (const PlatformError& error) {
    return error.what();
  }
  if (one[0].result) return {};
  return "the browser refused the input (" + one[0].error + ")";
}

void BidiReader::Connect() {
  if (Live()) return;
  Disconnect();
  BidiConnection::Options connection_options;
  connection_options.connect_timeout = options_.call_timeout;
  connection_options.call_timeout = options_.call_timeout;
  connection_options.cancel = &stop_;
  auto conn = std::make_unique<BidiConnection>(endpoint_, connection_options);
  // A session given up on while the browser still makes it would be lost
  // for good, so its answer is waited for long.
  const json session = conn->Call("session.new", {{"capabilities", json::object()}}, kSessionTimeout);
  if (browsers::StringField(session, "sessionId").empty()) throw PlatformError("the browser gave no session");
  conn_ = std::move(conn);
  attach_(conn_.get());
  unconfirmed_ = kWatchedEvents;
  subscribed_.clear();
  try {
    Subscribe();
  } catch (const PlatformError&) {
    Close();  // a session we cannot use is handed back
    throw;
  }
  if (pointer_) WatchPointer();
  tree_dirty_ = true;
  last_safety_ = Clock::now();
}

void BidiReader::Subscribe() {
  // A page whose process hangs can hold up the answer.
  std::vector<BidiCommand> subscribe;
  for (const auto& event : unconfirmed_) {
    BidiCommand command;
    command.method = "session.subscribe";
    command.params = {{"events", {event}}};
    subscribe.push_back(std::move(command));
  }
  conn_->CallMany(subscribe, options_.call_timeout);
  Subscriptions answered = ReadSubscriptions(unconfirmed_, subscribe);
  subscribed_.insert(subscribed_.end(), answered.confirmed.begin(), answered.confirmed.end());
  unconfirmed_ = std::move(answered.unanswered);
  events_confirmed_ = NeededConfirmed(unconfirmed_);
}

void BidiReader::WatchPointer() {
  std::vector<BidiCommand> commands(2);
  commands[0].method = "session.subscribe";
  commands[0].params = {{"events", {"script.message"}}};
  commands[1].method = "script.addPreloadScript";
  commands[1].params = {{"functionDeclaration", browsers::PointerWatchFunction()},
                        {"arguments", json::array({PointerChannelArgument()})},
                        {"sandbox", kSandbox}};
  try {
    conn_->CallMany(commands, options_.call_timeout);
  } catch (const PlatformError&) {
    return;
  }
  watch_open_documents_ = commands[0].result.has_value() && commands[1].result.has_value();
}

void BidiReader::WatchOpenDocuments() {
  if (tree_.contexts.empty()) return;
  watch_open_documents_ = false;
  std::vector<BidiCommand> commands;
  for (const auto& [id, context] : tree_.contexts) {
    if (!context.url.starts_with("http")) continue;
    BidiCommand command;
    command.method = "script.callFunction";
    command.params = {{"functionDeclaration", browsers::PointerWatchFunction()},
                      {"arguments", json::array({PointerChannelArgument()})},
                      {"target", {{"context", id}, {"sandbox", kSandbox}}},
                      {"awaitPromise", false},
                      {"resultOwnership", "none"}};
    commands.push_back(std::move(command));
  }
  // A document that hangs or went meanwhile only misses the watch.
  conn_->CallMany(commands, options_.slow_call_timeout);
}

void BidiReader::Disconnect() {
  if (conn_) attach_(nullptr);
  conn_.reset();
  tree_ = {};
  order_.clear();
  reads_.clear();
  dirty_.clear();
  navigating_.clear();
  tree_dirty_ = true;
  watch_open_documents_ = false;
}

void BidiReader::HandleEvents() {
  if (!conn_) return;
  conn_->Poll();
  if (conn_->TakeOverflow()) {
    tree_dirty_ = true;
    for (const auto& [id, read] : reads_) dirty_.insert(id);
  }
  for (const auto& received : conn_->TakeEvents()) {
    if (received.method == "script.message") {
      if (!pointer_ || browsers::StringField(received.params, "channel") != kPointerChannel) continue;
      const json* data = browsers::Member(received.params, "data");
      if (!data || browsers::StringField(*data, "type") != "string") continue;
      if (const auto message = browsers::ReadPointerMessage(browsers::StringField(*data, "value")))
        pointer_(message->url, message->page);
      continue;
    }
    const ContextEvent event = ParseEvent(received);
    if (event.kind == ContextEvent::Kind::kFetchError) {
      // Only the failure of the context's own navigation ends it; others'
      // failures (a superseded navigation, a subresource) leave it alone.
      const auto navigation = navigating_.find(event.context);
      if (navigation == navigating_.end() || navigation->second.id.empty() ||
          navigation->second.id != event.navigation)
        continue;
      navigating_.erase(navigation);
      dirty_.insert(event.context);
      ++events_handled_;
      continue;
    }
    if (event.kind != ContextEvent::Kind::kChange) continue;
    ++events_handled_;
    // The tree is one cheap call.
    tree_dirty_ = true;
    dirty_.insert(event.context);
    if (!event.parent.empty()) dirty_.insert(event.parent);  // its list of frames changed
    if (const auto known = tree_.contexts.find(event.context);
        known != tree_.contexts.end() && !known->second.parent.empty())
      dirty_.insert(known->second.parent);
    if (event.destroyed) reads_.erase(event.context);
    if (event.navigation_started)
      navigating_[event.context] = {event.navigation, Clock::now()};
    else if (event.navigation_ended)
      navigating_.erase(event.context);
  }
}

void BidiReader::FetchTree() {
  ContextTree tree =
      ParseContextTree(conn_->Call("browsingContext.getTree", {{"maxDepth", browsers::kMaxFrameDepth}}));
  // A changed address is a new document, whether an event said so or not.
  for (const auto& [id, context] : tree.contexts) {
    const auto before = tree_.contexts.find(id);
    if (before == tree_.contexts.end() || before->second.url != context.url) dirty_.insert(id);
  }
  tree_ = std::move(tree);
  // New windows join at the end, in the browser's order.
  const std::set<std::string> present(tree_.tops.begin(), tree_.tops.end());
  std::erase_if(order_, [&](const std::string& id) { return !present.contains(id); });
  const std::set<std::string> known(order_.begin(), order_.end());
  for (const auto& id : tree_.tops)
    if (!known.contains(id)) order_.push_back(id);
  std::erase_if(reads_, [&](const auto& entry) { return !tree_.contexts.contains(entry.first); });
  std::erase_if(dirty_, [&](const std::string& id) { return !tree_.contexts.contains(id); });
  tree_dirty_ = false;
}

std::size_t BidiReader::ReadDocuments() {
  const std::vector<std::string> wanted = ContextsToRead(tree_, order_, reads_, dirty_);
  if (wanted.empty()) return 0;
  std::vector<BidiCommand> normal, slow;
  std::vector<std::string> normal_ids, slow_ids;
  for (const auto& id : wanted) {
    const auto read = reads_.find(id);
    const bool was_slow = read != reads_.end() && read->second.slow;
    (was_slow ? slow : normal).push_back(DocumentReadCommand(id));
    (was_slow ? slow_ids : normal_ids).push_back(id);
  }
  // A document that hung last round gets a short wait, so it cannot hold
  // up the others round after round.
  conn_->CallMany(normal, options_.call_timeout);
  if (!slow.empty()) conn_->CallMany(slow, options_.slow_call_timeout);
  auto take = [&](std::vector<BidiCommand>& commands, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      DocumentRead entry;
      entry.data = ParseDocumentRead(commands[i].result, commands[i].error, entry.error,
                                     tree_.contexts.at(ids[i]).url);
      entry.slow = !commands[i].result && commands[i].error == "no answer in time";
      // A document that went away mid-read keeps nothing; one that is busy
      // navigating is read again next round.
      reads_[ids[i]] = std::move(entry);
      dirty_.erase(ids[i]);
    }
  };
  take(normal, normal_ids);
  take(slow, slow_ids);
  return wanted.size();
}

}  // namespace velonix::bidi

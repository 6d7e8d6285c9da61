// Reading WebDriver BiDi's answers and events, without a browser: the
// context tree, the document reads, the events, the subscriptions, which
// documents are read again, and the windows put together from them, with the
// caps against hostile pages and answers that are not what they should be.
#include "platform/bidi/bidi_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/platform_error.h"

namespace velonix::testing {
namespace {

using bidi::ContextEvent;
using bidi::ContextTree;
using json = nlohmann::json;
using ::testing::HasSubstr;

// A node of browsingContext.getTree.
json Node(const std::string& id, const std::string& url, std::vector<json> children = {}) {
  json node = {{"context", id}, {"url", url}};
  if (!children.empty()) node["children"] = children;
  return node;
}

json TreeOf(std::vector<json> tops) { return {{"contexts", tops}}; }

// A frame's window as script.evaluate serializes it.
json Window(const std::string& context) { return {{"type", "window"}, {"value", {{"context", context}}}}; }

// A script.evaluate result that is an array of these.
json Items(const std::vector<json>& items) {
  // The outer "type" says whether the script ran or threw, the inner one what kind of value came
  // back; ParseDocumentRead has to check both.
  return {{"type", "success"}, {"realm", "r1"}, {"result", {{"type", "array"}, {"value", items}}}};
}

// The result of the document read: the document's data as JSON text, then
// the frames' windows.
json Evaluated(const json& data, const std::vector<json>& frames = {}) {
  // The data is dumped into a string inside the answer, so it is parsed a second time, on its own,
  // and can be broken while the answer around it is well formed.
  std::vector<json> items = {json{{"type", "string"}, {"value", data.dump()}}};
  items.insert(items.end(), frames.begin(), frames.end());
  return Items(items);
}

json Data(const std::string& url, const std::vector<std::string>& links,
          const std::string& state = "complete", const std::string& title = "") {
  return {{"url", url}, {"readyState", state}, {"title", title}, {"links", links}};
}

// "url(state)[links]{frame ids} 'title'", the state only when not complete,
// the title only when there is one, "!error page" for Firefox's own.
std::string Describe(const browsers::DocumentData& data) {
  std::string out = data.url;
  if (data.ready_state != "complete") out += "(" + data.ready_state + ")";
  out += "[";
  for (std::size_t i = 0; i < data.links.size(); ++i) out += (i ? "," : "") + data.links[i];
  out += "]";
  if (!data.frames.empty()) {
    out += "{";
    // A frame without a usable id is an empty string here, so its place still shows: three frames
    // of which only the last is good print as {,,f}.
    for (std::size_t i = 0; i < data.frames.size(); ++i) out += (i ? "," : "") + data.frames[i];
    out += "}";
  }
  if (!data.title.empty()) out += " '" + data.title + "'";
  if (data.error_page) out += " !error page";
  return out;
}

// A document tree: "url[links]{frame; frame}", a frame that failed "!error".
std::string Describe(const browsers::DocumentTree& document) {
  std::string out = document.data->url + "[";
  for (std::size_t i = 0; i < document.data->links.size(); ++i)
    out += (i ? "," : "") + document.data->links[i];
  out += "]";
  if (document.frames.empty()) return out;
  out += "{";
  for (std::size_t i = 0; i < document.frames.size(); ++i) {
    const auto& frame = document.frames[i];
    out += (i ? "; " : "") + (frame.document ? Describe(*frame.document) : "!" + frame.error);
  }
  return out + "}";
}

// One line per context, depth first from the tops: "id url <parent".
std::vector<std::string> Describe(const ContextTree& tree) {
  // Contexts are stored flat by id, and tops and children only name them. at() throws for a name
  // without an entry, so a tree whose parts do not fit together fails the test.
  std::vector<std::string> out;
  std::function<void(const std::string&, int)> walk = [&](const std::string& id, int depth) {
    const bidi::Context& context = tree.contexts.at(id);
    // Each level adds two spaces of indent, so b11 under b1 under b starts with four. An empty
    // address leaves two spaces in a row, as in "b2  <b".
    out.push_back(std::string(2 * depth, ' ') + id + " " + context.url +
                  (context.parent.empty() ? "" : " <" + context.parent));
    for (const auto& child : context.children) walk(child, depth + 1);
  };
  for (const auto& top : tree.tops) walk(top, 0);
  return out;
}

// What the reader would have after reading `answers` (by context id) in the
// tree's contexts.
bidi::DocumentReads ReadsOf(const ContextTree& tree, const std::map<std::string, json>& answers) {
  bidi::DocumentReads reads;
  for (const auto& [id, answer] : answers) {
    const auto context = tree.contexts.find(id);
    // The entry is made even when the read fails, and then holds an error and no data. That keeps
    // an unreadable document apart from one not read yet, which has no entry.
    bidi::DocumentRead& read = reads[id];
    // The context's address in the tree is passed as the address asked for, which an error page is
    // shown under; an id the tree lacks passes an empty one.
    read.data = bidi::ParseDocumentRead(answer, "", read.error,
                                        context != tree.contexts.end() ? context->second.url : "");
  }
  return reads;
}

// Braces, dashes and underscores pass along with letters and digits; slashes, quotes, spaces and
// non-ASCII bytes do not. The length limit is tested at its edge: 128 characters pass, 129 do not.
TEST(BidiTree, OnlySafeContextIdsAreTaken) {
  for (const std::string& good : std::vector<std::string>{
           "a", "0123456789abcdef", "{6f2d0c1a-1b2c-4d5e-8f90-123456789abc}", "A_b-C", std::string(128, 'x')})
    EXPECT_TRUE(bidi::IsSafeContextId(good)) << good;
  for (const std::string& bad :
       std::vector<std::string>{"", "../x", "a b", "a/b", "a?b", "a\"b", "\xC3\xA4", std::string(129, 'x')})
    EXPECT_FALSE(bidi::IsSafeContextId(bad)) << bad;
}

TEST(BidiTree, TheContextTreeKeepsTheBrowsersOrderWithinTheCaps) {
  struct Row {
    std::string name;
    json result;
    std::vector<std::string> expected;
  };
  // Built from the inside out: d5 is wrapped in d4 and so on up to d1. Below "top" that puts d4 at
  // depth four, the last level kept, and d5 at depth five, which is cut.
  json deep = Node("d5", "http://d5/");
  for (int level = 4; level >= 1; --level)
    deep = Node("d" + std::to_string(level), "http://d" + std::to_string(level) + "/", {deep});
  const std::vector<Row> rows = {
      {"browser order, frames below their parents",
       TreeOf(
           {Node("b", "http://b/", {Node("b1", "http://b1/", {Node("b11", "http://b11/")}), Node("b2", "")}),
            Node("a", "about:blank")}),
       {"b http://b/", "  b1 http://b1/ <b", "    b11 http://b11/ <b1", "  b2  <b", "a about:blank"}},
      {"unsafe, missing or repeated ids left out",
       TreeOf({Node("../x", "http://x/"),
               {{"url", "http://no-id/"}},
               Node("ok", "http://1/"),
               Node("ok", "http://2/"),
               json(42),
               {{"context", 7}, {"url", nullptr}}}),
       {"ok http://1/"}},
      {"children of the wrong type are none",
       TreeOf({{{"context", "p"}, {"url", "http://p/"}, {"children", "no"}}}),
       {"p http://p/"}},
      {"nothing below the depth cap",
       TreeOf({Node("top", "http://top/", {deep})}),
       {"top http://top/", "  d1 http://d1/ <top", "    d2 http://d2/ <d1", "      d3 http://d3/ <d2",
        "        d4 http://d4/ <d3"}},
      {"no contexts", TreeOf({}), {}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Describe(bidi::ParseContextTree(row.result)), row.expected) << row.name;

  // Five more than each cap allows, so that a missing cut would show. The windows are cut at
  // kMaxWindows, the children of one context at kMaxFrames.
  std::vector<json> many, wide;
  for (std::size_t i = 0; i < browsers::kMaxWindows + 5; ++i)
    many.push_back(Node("w" + std::to_string(i), "http://w/"));
  EXPECT_EQ(bidi::ParseContextTree(TreeOf(many)).tops.size(), browsers::kMaxWindows);
  for (std::size_t i = 0; i < browsers::kMaxFrames + 5; ++i)
    wide.push_back(Node("f" + std::to_string(i), "http://f/"));
  EXPECT_EQ(bidi::ParseContextTree(TreeOf({Node("p", "http://p/", wide)})).contexts.at("p").children.size(),
            browsers::kMaxFrames);

  // A bad entry is only skipped, but an answer without a list of contexts is an error as a whole.
  // An empty list says there are no windows, while these answers say nothing about windows.
  for (const json& bad : std::vector<json>{json(), json::array(), json::object(), json{{"contexts", "x"}}}) {
    try {
      bidi::ParseContextTree(bad);
      ADD_FAILURE() << "no error for " << bad.dump();
    } catch (const PlatformError& error) {
      EXPECT_THAT(error.what(), HasSubstr("context tree")) << bad.dump();
    }
  }
}

TEST(BidiTree, DocumentReadsBecomeDocumentsOrClearErrors) {
  struct Row {
    std::string name;
    // No value means the call itself failed and call_error holds the reason. A null json is an
    // answer that came but holds nothing, and gets its own message.
    std::optional<json> result;
    std::string call_error;
    std::string expected;  // Describe(document), or "!error"
  };
  // The last character takes two bytes, so the title is one byte over kMaxTitle. A cut at exactly
  // kMaxTitle would split it, so the whole character goes and kMaxTitle - 1 bytes remain.
  const std::string long_title = std::string(browsers::kMaxTitle - 1, 't') + "\xC3\xA9";
  // An answer whose overall shape is wrong gives an error and no document. Single fields of the
  // wrong type just become empty, hence "()[]", where the empty state is printed because it is not
  // "complete". Bad links are dropped, but bad frames stay as empty ids, so the frames after them
  // keep their position.
  const std::vector<Row> rows = {
      {"links in document order", Evaluated(Data("http://p/", {"http://p/2", "http://p/1"})), "",
       "http://p/[http://p/2,http://p/1]"},
      {"still loading, with a title", Evaluated(Data("http://p/", {}, "interactive", "Tee")), "",
       "http://p/(interactive)[] 'Tee'"},
      {"a long title is cut before a whole character",
       Evaluated(Data("http://p/", {}, "complete", long_title)), "",
       "http://p/[] '" + std::string(browsers::kMaxTitle - 1, 't') + "'"},
      {"frames in the order the document gave them",
       Evaluated(Data("http://p/", {}), {Window("f2"), Window("f1")}), "", "http://p/[]{f2,f1}"},
      {"frames that are no windows or have unsafe ids hold their place",
       Evaluated(Data("http://p/", {}), {{{"type", "object"}}, Window("../x"), Window("f")}), "",
       "http://p/[]{,,f}"},
      {"links that are no strings are left out",
       Evaluated({{"url", "http://p/"}, {"readyState", "complete"}, {"links", {"a", 1, nullptr, "b"}}}), "",
       "http://p/[a,b]"},
      {"fields of the wrong type are empty", Evaluated({{"url", 1}, {"readyState", 2}, {"links", "x"}}), "",
       "()[]"},
      {"Firefox's error page stands for the address asked, without its links",
       Evaluated(Data("about:neterror?e=connectionFailure", {"about:help"}, "interactive")), "",
       "http://asked/(interactive)[] !error page"},
      {"a certificate error page too", Evaluated(Data("about:certerror?e=x", {}, "interactive")), "",
       "http://asked/(interactive)[] !error page"},
      {"the call failed", std::nullopt, "no such frame: gone", "!no such frame: gone"},
      {"the script threw", json{{"type", "exception"}, {"exceptionDetails", json::object()}}, "",
       "!the document could not be read"},
      {"no array", json{{"type", "success"}, {"result", {{"type", "string"}, {"value", "x"}}}}, "",
       "!unexpected answer"},
      {"an empty array", Items({}), "", "!unexpected answer"},
      {"the data is no JSON object", Items({json{{"type", "string"}, {"value", "{bad"}}}), "",
       "!unexpected answer"},
      {"nothing at all", json(), "", "!the document could not be read"},
  };
  for (const Row& row : rows) {
    std::string error;
    // The last argument replaces the address of an error page, whose own is about:neterror or
    // about:certerror. On failure the document is null and the reason is in error.
    const auto document = bidi::ParseDocumentRead(row.result, row.call_error, error, "http://asked/");
    EXPECT_EQ(document ? Describe(*document) : "!" + error, row.expected) << row.name;
  }

  // A document with many links keeps the first kMaxLinks of at most
  // kMaxLinkLength characters.
  std::vector<std::string> links = {std::string(browsers::kMaxLinkLength + 1, 'x')};
  // The overlong link comes first, so "l0" at the front and a full kMaxLinks show that it was
  // dropped without using up a place.
  for (std::size_t i = 0; i < browsers::kMaxLinks + 10; ++i) links.push_back("l" + std::to_string(i));
  std::vector<json> frames;
  for (std::size_t i = 0; i < browsers::kMaxFrames + 10; ++i)
    frames.push_back(Window("f" + std::to_string(i)));
  std::string error;
  const auto document = bidi::ParseDocumentRead(Evaluated(Data("http://p/", links), frames), "", error, "");
  ASSERT_NE(document, nullptr) << error;
  ASSERT_EQ(document->links.size(), browsers::kMaxLinks);
  EXPECT_EQ(document->links.front(), "l0");
  EXPECT_EQ(document->frames.size(), browsers::kMaxFrames);
}

TEST(BidiTree, TheReadRunsInOurSandboxOnTheContextAsked) {
  const bidi::BidiCommand read = bidi::DocumentReadCommand("ctx-1");
  EXPECT_EQ(read.method, "script.evaluate");
  // A BiDi sandbox shares the page's DOM but has its own globals, so functions the page has
  // redefined do not affect the read.
  EXPECT_EQ(read.params["target"], (json{{"context", "ctx-1"}, {"sandbox", "velonix"}}));
  EXPECT_EQ(read.params["awaitPromise"], false);
  const std::string expression = read.params["expression"];
  // The script text carries the same caps that ParseDocumentRead applies, taken from the same
  // constants, so the two change together.
  EXPECT_THAT(expression, HasSubstr("maxLinks = " + std::to_string(browsers::kMaxLinks)));
  EXPECT_THAT(expression, HasSubstr("maxFrames = " + std::to_string(browsers::kMaxFrames)));
}

TEST(BidiTree, EventsSayWhatChangedForAContext) {
  struct Row {
    std::string method;
    json params;
    std::string expected;  // "kind context parent navigation flags"
  };
  const auto describe = [](const ContextEvent& event) {
    const char* kind = event.kind == ContextEvent::Kind::kChange       ? "change"
                       : event.kind == ContextEvent::Kind::kFetchError ? "fetch-error"
                                                                       : "none";
    // The three text fields keep their separators when empty, so spaces count: "change c p " has
    // parent p and no navigation, and "change c   ended" has neither.
    std::string out = std::string(kind) + " " + event.context + " " + event.parent + " " + event.navigation;
    if (event.destroyed) out += " destroyed";
    if (event.navigation_started) out += " started";
    if (event.navigation_ended) out += " ended";
    return out;
  };
  // A navigation ends with a load, a failure, an abort, the end of its context, or a commit to an
  // error page. A commit to an ordinary address does not end it, since the load is still to come.
  // A start towards about:blank is a plain change and carries no navigation id. An unknown method
  // gives the kind none but keeps the context, and ids of the wrong type read as empty.
  for (const Row& row : std::vector<Row>{
           {"browsingContext.contextCreated",
            {{"context", "c"}, {"parent", "p"}, {"url", "about:blank"}},
            "change c p "},
           {"browsingContext.contextDestroyed", {{"context", "c"}}, "change c   destroyed ended"},
           {"browsingContext.navigationStarted",
            {{"context", "c"}, {"navigation", "n1"}, {"url", "http://x/"}},
            "change c  n1 started"},
           {"browsingContext.navigationStarted",
            {{"context", "c"}, {"navigation", "n1"}, {"url", "about:blank"}},
            "change c  "},
           {"browsingContext.load", {{"context", "c"}, {"navigation", "n1"}}, "change c   ended"},
           {"browsingContext.navigationFailed", {{"context", "c"}}, "change c   ended"},
           {"browsingContext.navigationAborted", {{"context", "c"}}, "change c   ended"},
           {"browsingContext.navigationCommitted",
            {{"context", "c"}, {"url", "about:neterror?e=x"}},
            "change c   ended"},
           {"browsingContext.navigationCommitted", {{"context", "c"}, {"url", "http://x/"}}, "change c  "},
           {"browsingContext.domContentLoaded", {{"context", "c"}}, "change c  "},
           {"network.fetchError", {{"context", "c"}, {"navigation", "n1"}}, "fetch-error c  n1"},
           {"network.fetchError", {{"context", "c"}, {"navigation", nullptr}}, "fetch-error c  "},
           {"network.beforeRequestSent", {{"context", "c"}}, "none c  "},
           {"browsingContext.load", {{"context", json::array({"x"})}, {"parent", 1}}, "none   "},
           {"browsingContext.load", json(), "none   "},
       })
    EXPECT_EQ(describe(bidi::ParseEvent({row.method, row.params, {}})), row.expected)
        << row.method << " " << row.params.dump();
}

TEST(BidiTree, SubscriptionsAreConfirmedAskedAgainOrRefused) {
  const auto answer = [](const std::string& outcome) {
    bidi::BidiCommand command;
    if (outcome == "ok") command.result = json::object();
    if (outcome == "refused") command.error_code = "invalid argument";
    if (outcome == "refused") command.error = "invalid argument: unknown event";
    return command;  // anything else: no answer yet
  };
  const std::vector<std::string> asked = {"browsingContext.load", "browsingContext.historyUpdated",
                                          "network.fetchError"};
  // Answers are matched to events by position. The refused event lands in neither list, so it is
  // not asked for again, while the one without an answer is kept for another try.
  const auto got = bidi::ReadSubscriptions(asked, {answer("ok"), answer("refused"), answer("late")});
  EXPECT_EQ(got.confirmed, std::vector<std::string>{"browsingContext.load"});
  EXPECT_EQ(got.unanswered, std::vector<std::string>{"network.fetchError"});
  try {
    // This is one of the needed events, so the refusal throws instead of being dropped as the one
    // for historyUpdated was.
    bidi::ReadSubscriptions({"browsingContext.contextCreated"}, {answer("refused")});
    ADD_FAILURE() << "a needed event refused is no error";
  } catch (const PlatformError& error) {
    EXPECT_THAT(error.what(), HasSubstr("unknown event"));
  }
  // The argument lists the events still unanswered, not the confirmed ones: an outstanding
  // network.fetchError holds nothing up, while a single needed event does.
  EXPECT_TRUE(bidi::NeededConfirmed({"network.fetchError"}));
  // The needed events are the first kNeededEvents entries of kWatchedEvents, so the order of that
  // array carries meaning.
  for (std::size_t i = 0; i < bidi::kNeededEvents; ++i)
    EXPECT_FALSE(bidi::NeededConfirmed({bidi::kWatchedEvents[i]})) << bidi::kWatchedEvents[i];
}

TEST(BidiTree, OnlyDocumentsThatMayHaveChangedAreReadAgain) {
  // n is a blank window with a web page in a frame. Neither n nor n1 below it is read, so the walk
  // stops at a context that is no web page.
  const ContextTree tree = bidi::ParseContextTree(
      TreeOf({Node("a", "http://a/", {Node("a1", "http://a1/"), Node("a2", "http://a2/")}),
              Node("b", "http://b/"), Node("n", "about:blank", {Node("n1", "http://n1/")})}));
  // Differs from the tree's order a, b, n to show that the order given decides.
  const std::vector<std::string> order = {"b", "a", "n"};
  struct Row {
    std::string name;
    std::map<std::string, json> answers;
    std::set<std::string> stale;
    std::vector<std::string> expected;
  };
  // Its address matches no context in the tree; what counts here is the id it is filed under and
  // its state.
  const json done = Evaluated(Data("http://x/", {}));
  // Read again are contexts with no read, a failed read, a stale mark or a state short of
  // complete. An error page that stays "interactive" is the exception, or it would be read over
  // and over. The result follows the walk, not the set: stale {"a2", "b"} comes out as b, a2.
  const std::vector<Row> rows = {
      {"nothing read yet: every document of a web page, depth first", {}, {}, {"b", "a", "a1", "a2"}},
      {"all read and complete: none", {{"a", done}, {"a1", done}, {"a2", done}, {"b", done}}, {}, {}},
      {"stale ones again", {{"a", done}, {"a1", done}, {"a2", done}, {"b", done}}, {"a2", "b"}, {"b", "a2"}},
      {"one still loading, and an error page is as loaded as it gets",
       {{"a", Evaluated(Data("http://x/", {}, "interactive"))},
        {"a1", Evaluated(Data("about:neterror?e=x", {}, "interactive"))},
        {"a2", done},
        {"b", done}},
       {},
       {"a"}},
      {"one that could not be read", {{"a", json()}, {"a1", done}, {"a2", done}, {"b", done}}, {}, {"a"}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(bidi::ContextsToRead(tree, order, ReadsOf(tree, row.answers), row.stale), row.expected)
        << row.name;
}

TEST(BidiTree, WindowsCarryTheirFramesInTheDocumentsOrder) {
  struct Row {
    std::string name;
    json tree;
    std::map<std::string, json> answers;
    std::vector<std::string> expected;  // "id url 'title': document" or "id url 'title': !error"
    std::set<std::string> stale = {};   // read again
    bool tree_stale = false;
  };
  // The parent's document decides which frames are shown and in what order; the tree supplies the
  // contexts. If the document names a frame the tree lacks, either may be out of date, so both are
  // marked stale and an error holds the frame's place. If the tree has a frame the document does
  // not name, the frame is not shown and only the document is marked.
  const std::vector<Row> rows = {
      {"frames in the document's order, not the tree's",
       TreeOf({Node("p", "http://p/", {Node("f1", "http://f1/"), Node("f2", "http://f2/")})}),
       {{"p", Evaluated(Data("http://p/", {"l"}, "complete", "Pee"), {Window("f2"), Window("f1")})},
        {"f1", Evaluated(Data("http://f1/", {"l1"}))},
        {"f2", Evaluated(Data("http://f2/", {}))}},
       {"p http://p/ 'Pee': http://p/[l]{http://f2/[]; http://f1/[l1]}"}},
      {"no title: the address; no web page: no document",
       TreeOf({Node("p", "http://p/"), Node("n", "about:blank")}),
       {{"p", Evaluated(Data("http://p/", {}))}},
       {"p http://p/ 'http://p/': http://p/[]", "n about:blank 'about:blank': !not a web page"}},
      {"not read yet, or unreadable",
       TreeOf({Node("p", "http://p/"), Node("q", "http://q/")}),
       {{"q", json()}},
       {"p http://p/ 'http://p/': !not read yet",
        "q http://q/ 'http://q/': !the document could not be read"}},
      {"a frame the tree does not know yet: the tree and the document again",
       TreeOf({Node("p", "http://p/")}),
       {{"p", Evaluated(Data("http://p/", {}), {Window("new")})}},
       {"p http://p/ 'http://p/': http://p/[]{!the frame is not known yet}"},
       {"p"},
       true},
      {"a frame the document does not name yet: the document again",
       TreeOf({Node("p", "http://p/", {Node("f", "http://f/")})}),
       {{"p", Evaluated(Data("http://p/", {}))}, {"f", Evaluated(Data("http://f/", {}))}},
       {"p http://p/ 'http://p/': http://p/[]"},
       {"p"}},
      {"a frame that could not be read fails alone",
       TreeOf({Node("p", "http://p/", {Node("f", "http://f/"), Node("g", "http://g/")})}),
       {{"p", Evaluated(Data("http://p/", {}), {Window("f"), Window("g")})},
        {"f", json()},
        {"g", Evaluated(Data("http://g/", {}))}},
       {"p http://p/ 'http://p/': http://p/[]{!the document could not be read; http://g/[]}"}},
  };
  for (const Row& row : rows) {
    const ContextTree tree = bidi::ParseContextTree(row.tree);
    const auto built = bidi::BuildWindows(tree, tree.tops, ReadsOf(tree, row.answers), {});
    std::vector<std::string> got;
    for (const auto& window : built.windows)
      got.push_back(window->id + " " + window->url + " '" + window->title +
                    "': " + (window->document ? Describe(*window->document) : "!" + window->error));
    EXPECT_EQ(got, row.expected) << row.name;
    EXPECT_EQ(built.stale, row.stale) << row.name;
    EXPECT_EQ(built.tree_stale, row.tree_stale) << row.name;
  }

  // Windows on their way to another document are named, web pages only.
  const ContextTree tree = bidi::ParseContextTree(TreeOf({Node("p", "http://p/"), Node("n", "about:blank")}));
  // Both contexts have a navigation under way, but only p is named, because n shows about:blank.
  // No reads are passed in, and the windows are still built, without documents.
  const auto built = bidi::BuildWindows(tree, {"n", "p"}, {}, {{"p", {"nav-1", {}}}, {"n", {"nav-2", {}}}});
  ASSERT_EQ(built.windows.size(), 2u);
  EXPECT_EQ(built.windows[0]->id, "n") << "the order given";
  EXPECT_EQ(built.navigating, std::set<std::string>{"p"});
}

TEST(BidiTree, AHostilePageIsBoundedInFramesAndDepth) {
  // A chain of frames deeper than kMaxFrameDepth, each naming the next.
  std::map<std::string, json> answers;
  // Built from the innermost frame outwards. d6 names no frame and each of the others names the
  // next, so the documents as well as the tree ask for six levels below the window.
  json chain = Node("d6", "http://d6/");
  answers["d6"] = Evaluated(Data("http://d6/", {}));
  for (int level = 5; level >= 0; --level) {
    const std::string id = "d" + std::to_string(level), next = "d" + std::to_string(level + 1);
    chain = Node(id, "http://" + id + "/", {chain});
    answers[id] = Evaluated(Data("http://" + id + "/", {}), {Window(next)});
  }
  ContextTree tree = bidi::ParseContextTree(TreeOf({chain}));
  auto built = bidi::BuildWindows(tree, tree.tops, ReadsOf(tree, answers), {});
  // Counts the levels that have frames, including a frame with only an error. The parser cuts the
  // tree above d6, so the last document kept names a frame the tree lacks; a placeholder for it
  // would make the count one too high.
  int depth = 0;
  for (auto document = built.windows[0]->document; document && !document->frames.empty();
       document = document->frames[0].document)
    ++depth;
  EXPECT_EQ(depth, browsers::kMaxFrameDepth);

  // At most kMaxFrames frames per window, over the whole tree.
  std::vector<json> wide, windows;
  answers.clear();
  // Forty frames with one child each make 80 below p, and both levels count towards the one cap.
  for (int i = 0; i < 40; ++i) {
    const std::string id = "w" + std::to_string(i), child = "v" + std::to_string(i);
    wide.push_back(Node(id, "http://w/", {Node(child, "http://v/")}));
    windows.push_back(Window(id));
    answers[id] = Evaluated(Data("http://w/", {}), {Window(child)});
    answers[child] = Evaluated(Data("http://v/", {}));
  }
  answers["p"] = Evaluated(Data("http://p/", {}), windows);
  tree = bidi::ParseContextTree(TreeOf({Node("p", "http://p/", wide)}));
  built = bidi::BuildWindows(tree, tree.tops, ReadsOf(tree, answers), {});
  // A frame that failed is counted as well but has nothing below it to walk into.
  std::function<std::size_t(const browsers::DocumentTree&)> count =
      [&](const browsers::DocumentTree& document) {
        std::size_t n = document.frames.size();
        for (const auto& frame : document.frames)
          if (frame.document) n += count(*frame.document);
        return n;
      };
  EXPECT_EQ(count(*built.windows[0]->document), browsers::kMaxFrames);
}

}  // namespace
}  // namespace velonix::testing

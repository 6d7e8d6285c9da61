// Reading the browser's JSON answers into windows, frames and links, without
// a browser: ordering, frames, cross-site frames, the caps against hostile
// pages, and answers that are not what they should be.
#include "platform/devtools/devtools_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/browsers/browser_snapshot.h"
#include "platform/browsers/page_reading.h"
#include "platform/platform_error.h"

namespace velonix::testing {
namespace {

using devtools::FrameAnswer;
using devtools::ListedPage;
using devtools::PageRead;
using devtools::TargetAnswers;
using json = nlohmann::json;
using ::testing::HasSubstr;

// A Runtime.evaluate answer of the document read.
json Read(const std::string& url, const std::vector<std::string>& links,
          const std::string& state = "complete") {
  return {
      {"result", {{"type", "object"}, {"value", {{"url", url}, {"readyState", state}, {"links", links}}}}}};
}

// A document as an earlier round read it.
std::shared_ptr<devtools::DocumentData> ReadBefore(const std::string& url, const std::string& state,
                                                   const std::vector<std::string>& links,
                                                   const std::string& fingerprint) {
  auto data = std::make_shared<devtools::DocumentData>();
  data->url = url;
  data->ready_state = state;
  data->links = links;
  data->fingerprint = fingerprint;
  return data;
}

json Frame(const std::string& id, std::vector<json> children = {}) {
  json node = {{"frame", {{"id", id}, {"loaderId", "L-" + id}, {"url", "http://x/"}}}};
  if (!children.empty()) node["childFrames"] = children;
  return node;
}

json Tree(json root) { return {{"frameTree", std::move(root)}}; }

std::shared_ptr<TargetAnswers> Target(json tree, const std::map<std::string, json>& reads) {
  auto answers = std::make_shared<TargetAnswers>();
  answers->frame_tree = std::move(tree);
  for (const auto& [id, read] : reads) answers->frames[id].evaluated = read;
  return answers;
}

// One line per window: "id url title: document" or "id url title: !error";
// a document is "url(state)[links]{frames}", a frame that failed "!error".
std::string Describe(const devtools::DocumentTree& document) {
  std::string out = document.data->url;
  if (document.data->ready_state != "complete") out += "(" + document.data->ready_state + ")";
  out += "[";
  for (std::size_t i = 0; i < document.data->links.size(); ++i)
    out += (i ? "," : "") + document.data->links[i];
  out += "]";
  if (!document.frames_error.empty()) return out + "{!" + document.frames_error + "}";
  if (document.frames.empty()) return out;
  out += "{";
  for (std::size_t i = 0; i < document.frames.size(); ++i) {
    if (i) out += "; ";
    const auto& frame = document.frames[i];
    out += frame.document ? Describe(*frame.document) : "!" + frame.error;
  }
  return out + "}";
}

std::vector<std::string> Describe(const std::vector<std::shared_ptr<const devtools::WindowData>>& windows) {
  std::vector<std::string> out;
  for (const auto& window : windows)
    out.push_back(window->id + " " + window->url + " " + window->title + ": " +
                  (window->document ? Describe(*window->document) : "!" + window->error));
  return out;
}

std::vector<ListedPage> Pages(const std::vector<std::string>& ids) {
  std::vector<ListedPage> out;
  for (const auto& id : ids) out.push_back({id, "http://" + id + "/", id});
  return out;
}

TEST(DevToolsTree, TheTargetListKeepsTheBrowsersOrderAndOnlySafePages) {
  struct Row {
    std::string name;
    std::string body;
    std::vector<std::string> expected;  // "id url title"
  };
  const std::string long_title = std::string(devtools::kMaxTitle - 1, 'x') + "\xC3\xA9";
  const std::vector<Row> rows = {
      {"browser order",
       R"([{"type":"page","id":"B","url":"http://b/","title":"Bee"},
                            {"type":"page","id":"A","url":"http://a/","title":"Ay"}])",
       {"B http://b/ Bee", "A http://a/ Ay"}},
      {"other types left out",
       R"([{"type":"iframe","id":"F","url":"http://f/"},{"type":"browser_ui","id":"U","url":"chrome://x"},
           {"type":"service_worker","id":"W","url":"http://w/"},{"type":"page","id":"P","url":"about:blank","title":"about:blank"}])",
       {"P about:blank about:blank"}},
      {"no title: the address",
       R"([{"type":"page","id":"P","url":"http://p/a.html"}])",
       {"P http://p/a.html http://p/a.html"}},
      {"an id twice counts once",
       R"([{"type":"page","id":"P","url":"http://1/","title":"1"},
                                      {"type":"page","id":"P","url":"http://2/","title":"2"}])",
       {"P http://1/ 1"}},
      {"unsafe or missing ids left out",
       R"([{"type":"page","id":"../x","url":"http://1/"},{"type":"page","url":"http://2/"},
           {"type":"page","id":7,"url":"http://3/"},{"type":"page","id":"ok","url":"http://4/","title":"4"}])",
       {"ok http://4/ 4"}},
      {"fields of the wrong type are empty",
       R"([{"type":"page","id":"P","url":5,"title":["t"]}, 3, null])",
       {"P  "}},
      {"a long title is cut before a whole character",
       json::array({{{"type", "page"}, {"id", "P"}, {"url", "http://p/"}, {"title", long_title + "tail"}}})
           .dump(),
       {"P http://p/ " + std::string(devtools::kMaxTitle - 1, 'x')}},
      {"empty list", "[]", {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> got;
    for (const auto& page : devtools::ParseTargetList(row.body))
      got.push_back(page.id + " " + page.url + " " + page.title);
    EXPECT_EQ(got, row.expected) << row.name;
  }

  json many = json::array();
  for (std::size_t i = 0; i < devtools::kMaxWindows + 10; ++i)
    many.push_back({{"type", "page"}, {"id", "P" + std::to_string(i)}, {"url", "http://p/"}});
  const auto pages = devtools::ParseTargetList(many.dump());
  ASSERT_EQ(pages.size(), devtools::kMaxWindows);
  EXPECT_EQ(pages.back().id, "P" + std::to_string(devtools::kMaxWindows - 1));
}

TEST(DevToolsTree, TheTargetDomainsEventsDescribePagesByTheSameRules) {
  struct Row {
    json info;
    std::string expected;  // "id url title", or "-" for none
  };
  for (const Row& row : std::vector<Row>{
           {{{"targetId", "P"}, {"type", "page"}, {"url", "http://p/"}, {"title", "Pee"}}, "P http://p/ Pee"},
           {{{"targetId", "P"}, {"type", "page"}, {"url", "http://p/"}, {"title", ""}},
            "P http://p/ http://p/"},
           {{{"targetId", "F"}, {"type", "iframe"}, {"url", "http://f/"}}, "-"},
           {{{"targetId", "a/b"}, {"type", "page"}, {"url", "http://p/"}}, "-"},
           {{{"id", "P"}, {"type", "page"}, {"url", "http://p/"}}, "-"},
           {json::array(), "-"},
           {json(), "-"},
       }) {
    const auto page = devtools::ParseTargetInfo(row.info);
    EXPECT_EQ(page ? page->id + " " + page->url + " " + page->title : "-", row.expected) << row.info.dump();
  }
}

TEST(DevToolsTree, AMalformedTargetListIsAClearError) {
  for (const std::string body :
       {"", "[", "{}", "\"page\"", "[{\"type\": \"page\", \"id\": ", "\xFF\xFE[]", "null"}) {
    try {
      devtools::ParseTargetList(body);
      ADD_FAILURE() << "no error for " << body;
    } catch (const PlatformError& error) {
      EXPECT_THAT(error.what(), HasSubstr("target list")) << body;
    }
  }
}

TEST(DevToolsTree, WindowsFramesAndLinksComeOutAsTheAnswersSayOrAsClearErrors) {
  struct Row {
    std::string name;
    std::function<std::shared_ptr<TargetAnswers>()> answers;  // of page "P" (http://P/)
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"links in document order",
       [] {
         return Target(Tree(Frame("m")),
                       {{"m", Read("http://P/", {"http://P/2", "http://P/1", "http://P/2"})}});
       },
       "http://P/[http://P/2,http://P/1,http://P/2]"},
      {"a page still loading",
       [] {
         return Target(Tree(Frame("m")), {{"m", Read("http://P/", {}, "interactive")}});
       },
       "http://P/(interactive)[]"},
      {"frames in tree order, nested",
       [] {
         return Target(Tree(Frame("m", {Frame("a", {Frame("a1")}), Frame("b")})),
                       {{"m", Read("http://P/", {"l"})},
                        {"a", Read("http://a/", {"la"})},
                        {"a1", Read("http://a1/", {})},
                        {"b", Read("http://b/", {"lb"})}});
       },
       "http://P/[l]{http://a/[la]{http://a1/[]}; http://b/[lb]}"},
      {"a frame that could not be read fails alone",
       [] {
         auto answers = Target(Tree(Frame("m", {Frame("a"), Frame("b")})),
                               {{"m", Read("http://P/", {})}, {"b", Read("http://b/", {})}});
         answers->frames["a"].error = "no answer in time";
         return answers;
       },
       "http://P/[]{!no answer in time; http://b/[]}"},
      {"a document read before serves again",
       [] {
         auto answers = Target(Tree(Frame("m")), {});
         answers->frames["m"].cached = ReadBefore("http://P/", "complete", {"http://P/old"}, "1:ab");
         return answers;
       },
       "http://P/[http://P/old]"},
      {"cross-site frames at their owners' places",
       [] {
         auto answers = Target(
             Tree(Frame("m", {Frame("a"), Frame("c")})),
             {{"m", Read("http://P/", {})}, {"a", Read("http://a/", {})}, {"c", Read("http://c/", {})}});
         answers->remote.push_back({"R",
                                    "m",
                                    Target(Tree(Frame("R", {Frame("r1")})), {{"R", Read("http://r/", {"lr"})},
                                                                             {"r1", Read("http://r1/", {})}}),
                                    {}});
         answers->child_order["m"] = {"a", "R", "c"};
         return answers;
       },
       "http://P/[]{http://a/[]; http://r/[lr]{http://r1/[]}; http://c/[]}"},
      {"a lone cross-site frame needs no order",
       [] {
         auto answers = Target(Tree(Frame("m")), {{"m", Read("http://P/", {})}});
         answers->remote.push_back({"R", "m", Target(Tree(Frame("R")), {{"R", Read("http://r/", {})}}), {}});
         return answers;
       },
       "http://P/[]{http://r/[]}"},
      {"cross-site frames whose order is unknown are no frames",
       [] {
         auto answers = Target(Tree(Frame("m", {Frame("a")})),
                               {{"m", Read("http://P/", {"l"})}, {"a", Read("http://a/", {})}});
         answers->remote.push_back({"R", "m", Target(Tree(Frame("R")), {{"R", Read("http://r/", {})}}), {}});
         return answers;
       },
       "http://P/[l]{!the frames could not be put in order}"},
      {"an order naming other frames is no order",
       [] {
         auto answers = Target(Tree(Frame("m", {Frame("a")})),
                               {{"m", Read("http://P/", {})}, {"a", Read("http://a/", {})}});
         answers->remote.push_back({"R", "m", Target(Tree(Frame("R")), {{"R", Read("http://r/", {})}}), {}});
         answers->child_order["m"] = {"a", "a"};
         return answers;
       },
       "http://P/[]{!the frames could not be put in order}"},
      {"a cross-site frame that was not read",
       [] {
         auto answers = Target(Tree(Frame("m")), {{"m", Read("http://P/", {})}});
         answers->remote.push_back({"R", "m", nullptr, "the frame closed"});
         return answers;
       },
       "http://P/[]{!the frame closed}"},
      {"links the same as last read: the last read, in its new state",
       [] {
         auto answers = Target(Tree(Frame("m")), {{"m",
                                                   {{"result",
                                                     {{"value",
                                                       {{"url", "http://P/"},
                                                        {"readyState", "complete"},
                                                        {"fingerprint", "1:ab"},
                                                        {"same", true}}}}}}}});
         answers->frames["m"].previous = ReadBefore("http://P/", "interactive", {"http://P/old"}, "1:ab");
         return answers;
       },
       "http://P/[http://P/old]"},
      {"the same as a read we do not have is no answer",
       [] {
         auto answers = Target(Tree(Frame("m")), {{"m",
                                                   {{"result",
                                                     {{"value",
                                                       {{"url", "http://P/"},
                                                        {"readyState", "complete"},
                                                        {"fingerprint", "2:cd"},
                                                        {"same", true}}}}}}}});
         answers->frames["m"].previous = ReadBefore("http://P/", "complete", {"http://P/old"}, "1:ab");
         return answers;
       },
       "!unexpected answer"},
      {"the page's own document unreadable: the window fails",
       [] {
         auto answers = Target(Tree(Frame("m")), {});
         answers->frames["m"].error = "Cannot find context";
         return answers;
       },
       "!Cannot find context"},
      {"the read threw in the page",
       [] {
         return Target(Tree(Frame("m")), {{"m", {{"exceptionDetails", {}}}}});
       },
       "!the document could not be read"},
      {"the read answered no object",
       [] {
         return Target(Tree(Frame("m")), {{"m", {{"result", {{"value", "text"}}}}}});
       },
       "!unexpected answer"},
      {"the read answered nothing",
       [] {
         return Target(Tree(Frame("m")), {{"m", json()}});
       },
       "!unexpected answer"},
      {"fields of the read of the wrong type",
       [] {
         return Target(
             Tree(Frame("m")),
             {{"m", {{"result", {{"value", {{"url", 1}, {"readyState", "complete"}, {"links", "x"}}}}}}}});
       },
       "[]"},
      {"links that are no strings are left out",
       [] {
         return Target(
             Tree(Frame("m")),
             {{"m", {{"result", {{"value", {{"url", "http://P/"}, {"links", {"a", 1, nullptr, "b"}}}}}}}}});
       },
       "http://P/()[a,b]"},
      {"no frame tree", [] { return Target(json::object(), {}); }, "!the browser gave no frame tree"},
      {"a frame tree that is no object",
       [] {
         return Target(json::array({1, 2}), {});
       },
       "!the browser gave no frame tree"},
      {"a root frame without an id",
       [] {
         return Target(Tree({{"frame", {{"url", "http://P/"}}}}), {});
       },
       "!the browser gave no frame tree"},
      {"children without ids or of the wrong type are left out",
       [] {
         json root = Frame("m");
         root["childFrames"] = json::array({json::object(), 5, Frame("a")});
         return Target(Tree(root), {{"m", Read("http://P/", {})}, {"a", Read("http://a/", {})}});
       },
       "http://P/[]{http://a/[]}"},
      {"a frame the read did not reach",
       [] {
         return Target(Tree(Frame("m", {Frame("a")})), {{"m", Read("http://P/", {})}});
       },
       "http://P/[]{!the document was not read}"},
  };
  for (const Row& row : rows) {
    const auto windows =
        devtools::BuildWindows({{"P", "http://P/", "T"}}, {{"P", PageRead{row.answers(), {}}}});
    ASSERT_EQ(windows.size(), 1u) << row.name;
    EXPECT_EQ(Describe(windows)[0], "P http://P/ T: " + row.expected) << row.name;
  }
}

TEST(DevToolsTree, WindowsComeInTheOrderGivenAndOnlyWebPagesAreRead) {
  std::vector<ListedPage> pages = Pages({"c", "a", "b"});
  pages.push_back({"n", "about:blank", "about:blank"});
  pages.push_back({"f", "file:///home/", "home"});
  std::map<std::string, PageRead> reads;
  reads["a"].answers = Target(Tree(Frame("ma")), {{"ma", Read("http://a/", {"1"})}});
  reads["c"].answers = Target(Tree(Frame("mc")), {{"mc", Read("http://c/", {"2"})}});
  reads["b"].error = "the page closed while it was read";
  reads["f"].answers = Target(Tree(Frame("mf")), {{"mf", Read("file:///home/", {"3"})}});
  std::map<std::string, std::shared_ptr<const devtools::DocumentData>> parsed;
  const auto windows = devtools::BuildWindows(pages, reads, &parsed);
  EXPECT_EQ(Describe(windows),
            (std::vector<std::string>{"c http://c/ c: http://c/[2]", "a http://a/ a: http://a/[1]",
                                      "b http://b/ b: !the page closed while it was read",
                                      "n about:blank about:blank: !not a web page",
                                      "f file:///home/ home: !not a web page"}));
  // What was read is handed back by frame, for the next round.
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed.at("ma")->url, "http://a/");
  EXPECT_EQ(parsed.at("mc")->links, std::vector<std::string>{"2"});
}

TEST(DevToolsTree, AHostilePageIsBoundedInLinksFramesAndDepth) {
  // Links: at most kMaxLinks, each at most kMaxLinkLength (longer ones left out).
  std::vector<std::string> links = {std::string(devtools::kMaxLinkLength + 1, 'x'),
                                    std::string(devtools::kMaxLinkLength, 'y')};
  for (std::size_t i = 0; i < devtools::kMaxLinks + 50; ++i) links.push_back("l" + std::to_string(i));
  auto answers = Target(Tree(Frame("m")), {{"m", Read("http://P/", links)}});
  auto windows = devtools::BuildWindows(Pages({"P"}), {{"P", PageRead{answers, {}}}});
  const auto& got = windows[0]->document->data->links;
  ASSERT_EQ(got.size(), devtools::kMaxLinks);
  EXPECT_EQ(got.front(), std::string(devtools::kMaxLinkLength, 'y'));
  EXPECT_EQ(got.back(), "l" + std::to_string(devtools::kMaxLinks - 2));

  // Frames nested deeper than kMaxFrameDepth stop there.
  json deep = Frame("d9");
  std::map<std::string, json> reads = {{"d9", Read("http://d9/", {})}};
  for (int level = 8; level >= 0; --level) {
    const std::string id = "d" + std::to_string(level);
    deep = Frame(id, {deep});
    reads[id] = Read("http://" + id + "/", {});
  }
  windows = devtools::BuildWindows(Pages({"P"}), {{"P", PageRead{Target(Tree(deep), reads), {}}}});
  int depth = 0;
  for (auto document = windows[0]->document; !document->frames.empty();
       document = document->frames[0].document)
    ++depth;
  EXPECT_EQ(depth, devtools::kMaxFrameDepth);

  // At most kMaxFrames frames per window, counted over the whole tree and
  // the cross-site frames alike.
  std::vector<json> wide;
  reads = {{"m", Read("http://P/", {})}};
  for (int i = 0; i < 100; ++i) {
    wide.push_back(Frame("w" + std::to_string(i), {Frame("v" + std::to_string(i))}));
    reads["w" + std::to_string(i)] = Read("http://w/", {});
    reads["v" + std::to_string(i)] = Read("http://v/", {});
  }
  answers = Target(Tree(Frame("m", wide)), reads);
  windows = devtools::BuildWindows(Pages({"P"}), {{"P", PageRead{answers, {}}}});
  std::function<std::size_t(const devtools::DocumentTree&)> count =
      [&](const devtools::DocumentTree& document) {
        std::size_t n = document.frames.size();
        for (const auto& frame : document.frames)
          if (frame.document) n += count(*frame.document);
        return n;
      };
  EXPECT_EQ(count(*windows[0]->document), devtools::kMaxFrames);
  EXPECT_EQ(windows[0]->document->frames.size(), devtools::kMaxFrames / 2);
}

// What the pointer watch sends: a link and its page, nothing else taken.
TEST(PointerMessage, OnlyALinkWithItsPageIsRead) {
  const struct {
    std::string text;
    bool read;
  } rows[] = {
      {R"({"url": "http://srv/a.htm", "page": "http://srv/"})", true},
      {R"({"url": "http://srv/a.htm", "page": "http://srv/", "extra": 1})", true},
      {R"({"url": "http://srv/a.htm"})", false},
      {R"({"url": 5, "page": "http://srv/"})", false},
      {R"({"url": "", "page": "http://srv/"})", false},
      {R"(["http://srv/a.htm", "http://srv/"])", false},
      {"not json", false},
      {"", false},
      {R"({"url": ")" + std::string(5 * browsers::kMaxLinkLength, 'a') + R"(", "page": "http://srv/"})",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 80));
    const auto message = browsers::ReadPointerMessage(row.text);
    EXPECT_EQ(message.has_value(), row.read);
    if (message && row.read) {
      EXPECT_EQ(message->url, "http://srv/a.htm");
      EXPECT_EQ(message->page, "http://srv/");
    }
  }
}

}  // namespace
}  // namespace velonix::testing

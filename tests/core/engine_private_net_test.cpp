// The worker's rule for the user's own networks, over the fake internet
// layer: a link or reference found on a page that was served from a public
// address is not fetched from a private address, quietly; every transfer is
// marked as a prefetch for its page's scope.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/fake_browser.h"
#include "tests/core/engine_fixture.h"

namespace velonix::testing {
namespace {

using enum AddressScope;

class PrivateNet : public EngineTest {
 protected:
  PrivateNet() {
    Start(5);
    net.SetServerScope("www.example", Public);
    net.SetServerScope("cdn.example", Public);
    net.SetServerScope("router", Private);
    net.SetServerScope("intranet", Private);
    net.SetServerScope("localhost:8080", Loopback);
    net.SetServerScope("printer", LinkLocal);
    net.SetServerScope("zero", Unspecified);
    // The pages of the user's own networks, as the proxy served them.
    scopes.Record("http://intranet/index.htm", Private);
    scopes.Record("http://localhost:8080/index.htm", Loopback);
  }
  void RunHere(const std::string& url, const std::string& page) {
    module.Slots.AssignSlot(1, url, page);
    Slot(1).ThreadUrl.set(url);
    Slot(1).ThreadStatus.set(kThreadStart);
    module.Slots.MainThreadFunction(Slot(1));
  }
  std::size_t SentCount() {
    std::size_t n = 0;
    for (const auto& t : net.Transfers()) n += t.sent ? 1 : 0;
    return n;
  }
};

struct LinkCase {
  const char* page;
  const char* link;
  bool fetched;
};

constexpr LinkCase kLinks[] = {
    {"http://www.example/index.htm", "http://cdn.example/a.htm", true},
    {"http://www.example/index.htm", "http://router/reboot.htm", false},
    {"http://www.example/index.htm", "http://localhost:8080/a.htm", false},
    {"http://www.example/index.htm", "http://printer/a.htm", false},
    {"http://www.example/index.htm", "http://zero/a.htm", false},
    {"https://www.example/index.htm", "http://router/reboot.htm", false},
    // A page of the user's own network may reach it, and the internet.
    {"http://intranet/index.htm", "http://router/a.htm", true},
    {"http://intranet/index.htm", "http://cdn.example/a.htm", true},
    {"http://localhost:8080/index.htm", "http://localhost:8080/a.htm", true},
    {"http://user@localhost:8080/index.htm", "http://router/a.htm", true},
    {"file:///home/user/links.htm", "http://localhost:8080/a.htm", true},
    // A page the proxy did not serve counts as public, whatever its name.
    {"http://router/index.htm", "http://router/f.htm", false},
    {"", "http://router/b.htm", false},
    {"about:blank", "http://router/c.htm", false},
    {"http://nowhere.invalid/", "http://router/d.htm", false},
    {"chrome://newtab/", "http://router/e.htm", false},
};

TEST_F(PrivateNet, ALinkIsFetchedOnlyWhereItsPageMayReach) {
  for (const auto& c : kLinks) {
    SCOPED_TRACE(std::string(c.page) + " -> " + c.link);
    net.SetResponse(c.link, FakeInternet::Page("<html>a</html>"));
    const auto refusals = net.PrivateAddressRefusals();
    const auto before = net.Transfers().size();
    RunHere(c.link, c.page);
    const auto transfers = net.Transfers();
    ASSERT_EQ(transfers.size(), before + 1);
    const auto& t = transfers.back();
    ASSERT_TRUE(t.prefetch_for.has_value());
    EXPECT_EQ(t.sent, c.fetched);
    EXPECT_EQ(t.bytes_read, c.fetched ? 14u : 0u);
    EXPECT_EQ(net.PrivateAddressRefusals(), refusals + (c.fetched ? 0 : 1));
    const auto registered = Registered();
    EXPECT_EQ(std::find(registered.begin(), registered.end(), c.link) != registered.end(), c.fetched);
    // Dropped quietly: the run ends as after a stop, with no box.
    EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
    EXPECT_EQ(net.OpenHandles(), 0u);
  }
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(PrivateNet, ThePagesScopeIsWhereTheProxyReadItNotAFreshLookup) {
  net.SetResponse("http://cdn.example/a.htm", FakeInternet::Page("<img src=\"b.gif\">"));
  net.SetResponse("http://cdn.example/b.gif", FakeInternet::Page("b"));
  // The name says private now; the page was read from a public address.
  net.SetServerScope("www.example:8000", Private);
  scopes.Record("http://www.example:8000/index.htm", Public);
  RunHere("http://cdn.example/a.htm", "http://www.example:8000/index.htm?q=1");
  // And the other way round: read from the intranet, public by name now.
  scopes.Record("http://cdn.example:81/index.htm", Private);
  RunHere("http://cdn.example/b.gif", "http://cdn.example:81/index.htm");
  EXPECT_TRUE(net.ScopeQueries().empty());
  const auto transfers = net.Transfers();
  ASSERT_EQ(transfers.size(), 3u);
  EXPECT_EQ(transfers[0].prefetch_for, Public);
  EXPECT_EQ(transfers[1].prefetch_for, Public);
  EXPECT_EQ(transfers[2].prefetch_for, Private);
}

// The references belong to the fetched page: the address its answer came
// from decides what they may reach.
class PrivateReferences : public PrivateNet {
 protected:
  PrivateReferences() {
    for (const char* server : {"cdn.example", "intranet"}) {
      const std::string base = std::string("http://") + server + "/";
      net.SetResponse(base + "page.htm",
                      FakeInternet::Page("<img src=\"a.gif\"><img src=\"http://router/x.gif\">"
                                         "<img src=\"b.gif\">"));
      net.SetResponse(base + "a.gif", FakeInternet::Page("a"));
      net.SetResponse(base + "b.gif", FakeInternet::Page("b"));
    }
    net.SetResponse("http://router/x.gif", FakeInternet::Page("x"));
  }
};

TEST_F(PrivateReferences, APublicPagesPrivateReferenceEndsTheRunQuietly) {
  // Found on the intranet, but the page itself came from a public server.
  RunHere("http://cdn.example/page.htm", "http://intranet/index.htm");
  EXPECT_EQ(net.RequestedUrls(),
            (std::vector<std::string>{"http://cdn.example/page.htm", "http://cdn.example/a.gif",
                                      "http://router/x.gif"}));
  EXPECT_EQ(SentCount(), 2u);
  EXPECT_EQ(net.Transfers()[2].prefetch_for, Public);
  EXPECT_EQ(Registered(),
            (std::vector<std::string>{"http://cdn.example/page.htm", "http://cdn.example/a.gif"}));
  EXPECT_EQ(net.PrivateAddressRefusals(), 1u);
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(PrivateReferences, AnIntranetPagesReferencesMayStayInTheIntranet) {
  RunHere("http://intranet/page.htm", "http://intranet/index.htm");
  EXPECT_EQ(SentCount(), 4u);
  for (const auto& t : net.Transfers()) EXPECT_EQ(t.prefetch_for, Private) << t.object;
  EXPECT_EQ(Registered(), (std::vector<std::string>{"http://intranet/page.htm", "http://intranet/a.gif",
                                                    "http://router/x.gif", "http://intranet/b.gif"}));
  EXPECT_EQ(net.PrivateAddressRefusals(), 0u);
}

TEST_F(PrivateNet, ADispatchedLinkToAPrivateAddressLeavesNoBoxAndNoEntry) {
  net.SetResponse("http://router/reboot.htm", FakeInternet::Page("<p>rebooting</p>"));
  net.SetResponse("http://cdn.example/a.htm", FakeInternet::Page("<p>a</p>"));
  module.Queue.InsertLink("http://router/reboot.htm", "http://www.example/index.htm");
  module.Queue.InsertLink("http://cdn.example/a.htm", "http://www.example/index.htm");
  ASSERT_TRUE(RunQueueDry());
  EXPECT_EQ(net.Sends("http://router/reboot.htm"), 1u);
  EXPECT_EQ(net.Reads("http://router/reboot.htm"), 0u);
  EXPECT_EQ(net.Reads("http://cdn.example/a.htm") > 0, true);
  EXPECT_EQ(Registered(), std::vector<std::string>{"http://cdn.example/a.htm"});
  EXPECT_EQ(net.PrivateAddressRefusals(), 1u);
  EXPECT_TRUE(errors.Texts().empty());
}

// A frame's links may reach no more than every page above it allows: a
// public page does not lend the loopback page it frames that page's reach.
TEST_F(PrivateNet, AFramesLinksAreJudgedByTheNarrowestPageAboveThem) {
  struct Case {
    const char* top;
    const char* frame;  // nullptr: the link is the top page's own
    bool fetched;
  };
  constexpr Case kChains[] = {
      {"http://www.example/index.htm", "http://localhost:8080/admin.htm", false},
      {"http://www.example/index.htm", "http://intranet/menu.htm", false},
      {"http://intranet/index.htm", "http://cdn.example/ad.htm", false},
      {"http://intranet/index.htm", "http://intranet/menu.htm", true},
      {"http://localhost:8080/index.htm", "http://intranet/menu.htm", true},
      {"http://localhost:8080/admin.htm", nullptr, true},
      {"http://www.example/index.htm", nullptr, false},
  };
  scopes.Record("http://localhost:8080/admin.htm", Loopback);
  scopes.Record("http://intranet/menu.htm", Private);
  FakeBrowserWindows browser;
  module.ShellWindowsObject = &browser;
  std::vector<std::string> links;
  for (std::size_t i = 0; i < std::size(kChains); ++i) {
    const std::string link = "http://router/c" + std::to_string(i) + ".htm";
    net.SetResponse(link, FakeInternet::Page("<p>c</p>"));
    links.push_back(link);
    const auto window = browser.AddWindow(kChains[i].top, "Top", {});
    if (kChains[i].frame) {
      window->Doc->AddFrame(kChains[i].frame, {link});
    } else {
      window->Doc->Links.push_back(link);
    }
  }
  ASSERT_TRUE(module.OnTimerCache());
  ASSERT_EQ(module.Queue.LinkCount(), std::size(kChains));
  ASSERT_TRUE(RunQueueDry());
  const auto registered = Registered();
  for (std::size_t i = 0; i < std::size(kChains); ++i) {
    SCOPED_TRACE(std::string(kChains[i].top) + " > " + (kChains[i].frame ? kChains[i].frame : "(itself)"));
    EXPECT_EQ(std::find(registered.begin(), registered.end(), links[i]) != registered.end(),
              kChains[i].fetched);
  }
  EXPECT_EQ(net.PrivateAddressRefusals(), 4u);
  EXPECT_TRUE(errors.Texts().empty());
}

}  // namespace
}  // namespace velonix::testing

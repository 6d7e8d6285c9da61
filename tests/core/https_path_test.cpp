// https on the http path: the scheme carried around the URL helpers, https
// pages watched and their links queued, workers asking for port 443 over TLS,
// mixed content left alone, and the full https URL in register and Monitor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/http_file_name.h"
#include "core_fixture.h"
#include "prefetch/html_refs.h"
#include "tests/core/engine_fixture.h"
#include "url/scheme_adapter.h"
#include "url/url_helpers.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The expected split of an address. Host runs up to and including the slash that ends it, and file
// is the rest. Put together they give the address back, with a closing slash added where none was
// found.
struct SplitRow {
  const char* url;
  const char* host;
  const char* file;
};

TEST(SchemeAdapter, HttpsUrlsSplitWithTheirScheme) {
  const SplitRow rows[] = {
      {"https://srv/dir/page.htm", "https://srv/", "dir/page.htm"},
      {"https://srv/", "https://srv/", ""},
      {"https://srv", "https://srv/", ""},
      {"https://srv:8443/a", "https://srv:8443/", "a"},
      {"https://srv/cgi/q.asp?u=http://x/", "https://srv/", "cgi/q.asp?u=http://x/"},
      {"https://srv/cgi/q.asp?u=https://x/", "https://srv/", "cgi/q.asp?u=https://x/"},
      {"https://srv?q=1", "https://srv?q=1/", ""},
      {"https://", "https:///", ""},
      // Exact like the helpers: a scheme in capitals is not https.
      {"HTTPS://srv/x", "HTTPS://", "srv/x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("url: '") + row.url + "'");
    EXPECT_EQ(SchemeUrlHostName(row.url), row.host);
    EXPECT_EQ(SchemeUrlFileName(row.url), row.file);
  }
  // Without the adapter the helpers see one host for every https server.
  EXPECT_EQ(GetUrlHostName("https://srv/a.htm"), "https://");
  EXPECT_EQ(GetUrlHostName("https://other/b.htm"), "https://");
}

TEST(SchemeAdapter, EveryOtherUrlGetsTheHelpersOwnResults) {
  const SplitRow rows[] = {
      {"http://srv/dir/page.htm", "http://srv/", "dir/page.htm"},
      {"http://srv/", "http://srv/", ""},
      {"http://srv", "http://srv/", ""},
      {"http://srv:80/a", "http://srv:80/", "a"},
      {"http://srv/cgi/q.asp?u=http://x/", "http://srv/", "cgi/q.asp?u=http://x/"},
      {"http://srv?q=1", "http://srv?q=1/", ""},
      {"HTTP://srv/x", "HTTP://srv/", "x"},
      {"srv.lan/x.htm", "srv.lan/", "x.htm"},
      {"a.b/c", "a.b/c/", ""},
      {"", "/", ""},
      {"http://", "http:///", ""},
      {"see https://srv/a.htm", "see https:/", "/srv/a.htm"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("url: '") + row.url + "'");
    EXPECT_EQ(SchemeUrlHostName(row.url), row.host);
    EXPECT_EQ(SchemeUrlFileName(row.url), row.file);
    EXPECT_EQ(SchemeUrlHostName(row.url), GetUrlHostName(row.url));
    EXPECT_EQ(SchemeUrlFileName(row.url), GetUrlFileName(row.url));
  }
}

// One page and reference with the expected address. The tests of joining, of loadable references
// and of CheckUrlFileName share it; an empty joined value means the reference is not to be loaded.
struct JoinRow {
  const char* page;
  const char* reference;
  const char* joined;
};

TEST(SchemeAdapter, HttpPagesJoinAsTheWorkedTablesSay) {
  const JoinRow rows[] = {
      {"http://srv/a/b/page.htm", "pic.gif", "http://srv/a/b/pic.gif"},
      {"http://srv/a/b/page.htm", "./pic.gif", "http://srv/a/b/pic.gif"},
      {"http://srv/a/b/page.htm", "../pic.gif", "http://srv/a/pic.gif"},
      {"http://srv/a/b/page.htm", "../../pic.gif", "http://srv/a/../pic.gif"},
      {"http://srv/a/b/page.htm", ".pic.gif", "http://srv/a/b/pic.gif"},
      {"http://srv/a/b/page.htm", "/img/x.gif", "http://srv/img/x.gif"},
      {"http://srv/a/b/page.htm", "http://other/y.gif", "http://other/y.gif"},
      {"http://srv/a/b/page.htm", "HTTP://other/y.gif", "http://srv/a/b/HTTP://other/y.gif"},
      // Another scheme is relative on an http page, https included.
      {"http://srv/a/b/page.htm", "https://other/y.gif", "http://srv/a/b/https://other/y.gif"},
      {"http://srv/", "x.gif", "http://srv/x.gif"},
      {"http://srv", "x.gif", "http://srv/x.gif"},
      {"http://srv", "../x.gif", "http://srv/x.gif"},
      {"http://srv/dir/", "x.gif", "http://srv/dir/x.gif"},
      {"http://srv/dir/", "../x.gif", "http://srv/x.gif"},
      {"http://srv/dir", "x.gif", "http://srv/x.gif"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("page: '") + row.page + "' reference: '" + row.reference + "'");
    EXPECT_EQ(SchemeCombineUrl(row.page, row.reference), row.joined);
    EXPECT_EQ(SchemeCombineUrl(row.page, row.reference), CombineUrl(row.page, row.reference));
    // On an http page no reference is held back, so the loadable address equals the joined one in
    // each row.
    EXPECT_EQ(LoadableReference(row.page, row.reference), row.joined);
  }
}

TEST(SchemeAdapter, HttpsPagesJoinTheSameWayAndKeepTheirScheme) {
  const JoinRow rows[] = {
      {"https://srv/a/b/page.htm", "pic.gif", "https://srv/a/b/pic.gif"},
      {"https://srv/a/b/page.htm", "./pic.gif", "https://srv/a/b/pic.gif"},
      {"https://srv/a/b/page.htm", "../pic.gif", "https://srv/a/pic.gif"},
      {"https://srv/a/b/page.htm", "../../pic.gif", "https://srv/a/../pic.gif"},
      {"https://srv/a/b/page.htm", ".pic.gif", "https://srv/a/b/pic.gif"},
      {"https://srv/a/b/page.htm", "./../x.gif", "https://srv/a/b/../x.gif"},
      {"https://srv/a/b/page.htm", "/img/x.gif", "https://srv/img/x.gif"},
      {"https://srv/a/b/page.htm", "http://other/y.gif", "http://other/y.gif"},
      {"https://srv/a/b/page.htm", "https://other/y.gif", "https://other/y.gif"},
      {"https://srv/a/b/page.htm", "HTTP://other/y.gif", "https://srv/a/b/HTTP://other/y.gif"},
      {"https://srv/", "x.gif", "https://srv/x.gif"},
      {"https://srv", "x.gif", "https://srv/x.gif"},
      {"https://srv", "../x.gif", "https://srv/x.gif"},
      {"https://srv", "../../x.gif", "https://srv/../x.gif"},
      {"https://srv/dir/", "x.gif", "https://srv/dir/x.gif"},
      {"https://srv/dir/", "../x.gif", "https://srv/x.gif"},
      {"https://srv/dir", "x.gif", "https://srv/x.gif"},
      {"https://srv:8443/dir/p.htm", "/x.gif", "https://srv:8443/x.gif"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("page: '") + row.page + "' reference: '" + row.reference + "'");
    EXPECT_EQ(SchemeCombineUrl(row.page, row.reference), row.joined);
  }
}

TEST(SchemeAdapter, AnHttpReferenceOfAnHttpsPageIsNotLoaded) {
  const JoinRow rows[] = {
      {"https://srv/d/page.htm", "http://srv/d/pic.gif", ""},
      {"https://srv/d/page.htm", "http://other/app.class", ""},
      {"https://srv/d/page.htm", "pic.gif", "https://srv/d/pic.gif"},
      {"https://srv/d/page.htm", "https://other/y.gif", "https://other/y.gif"},
      // An https reference of an http page is joined as the page's own rules say.
      {"http://srv/d/page.htm", "http://other/y.gif", "http://other/y.gif"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("page: '") + row.page + "' reference: '" + row.reference + "'");
    EXPECT_EQ(LoadableReference(row.page, row.reference), row.joined);
  }
}

TEST(SchemeAdapter, CheckUrlFileNameKeepsTheBasesScheme) {
  const JoinRow rows[] = {
      {"https://srv/", "/a.gif", "https://srv/a.gif"},
      {"https://srv/", "a.gif", "https://srv/a.gif"},
      {"https://srv", "/a.gif", "https://srv/a.gif"},
      {"https://srv", "a.gif", "https://srva.gif"},
      {"https://srv/", "http://other/b.gif", "http://other/b.gif"},
      {"https://srv/", "https://other/b.gif", "https://other/b.gif"},
      {"http://srv/", "/a.gif", "http://srv/a.gif"},
      {"http://srv", "a.gif", "http://srva.gif"},
      {"http://srv/", "http://other/b.gif", "http://other/b.gif"},
      {"http://srv/", "https://other/b.gif", "http://srv/https://other/b.gif"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("base: '") + row.page + "' link: '" + row.reference + "'");
    EXPECT_EQ(SchemeCheckUrlFileName(row.page, row.reference), row.joined);
  }
}

TEST(SchemeAdapter, TheMonitorShowsHttpsUrlsWhole) {
  // For http the list shows the path alone; for https it shows the full address, which keeps the
  // two apart when server and path are the same. The root of a server gives an empty name under
  // either scheme.
  const std::pair<const char*, const char*> rows[] = {
      {"http://srv/dir/a.htm", "dir/a.htm"},
      {"http://srv/", ""},
      {"https://srv/dir/a.htm", "https://srv/dir/a.htm"},
      {"https://srv/", ""},
      {"https://srv", ""},
  };
  for (const auto& [url, name] : rows) {
    SCOPED_TRACE(std::string("url: '") + url + "'");
    EXPECT_EQ(GetCachedListName(url), name);
  }
  EXPECT_EQ(GetHttpFileName("https://srv/dir/a.htm"), "https://srv/dir/a.htm");
}

using HttpsQueue = CoreTest;

TEST_F(HttpsQueue, AnHttpsPagesLinksAreQueuedLocalBySchemeAndServer) {
  struct Row {
    bool follow_remote;
    bool local_first;
    std::vector<std::string> queue;
  };
  // Each link tests one reason. The first differs from the page in scheme, R1 in server and R2 in
  // port, which makes all three remote; L1 and L2 are local; a.png has an ending that is not in
  // the list set below.
  const std::vector<std::string> links = {"http://srv/plain.htm", "https://srv/L1.htm",
                                          "https://other/R1.gif", "https://srv:8443/R2.gif",
                                          "https://srv/L2.gif",   "https://srv/a.png"};
  // With local links first, L1 and L2 move ahead and the remote links follow in page order.
  // Without it, the queue keeps the page's own order. With remote links off, the local-first
  // setting is off too and just L1 and L2 remain.
  const Row rows[] = {
      {false, false, {"https://srv/L1.htm", "https://srv/L2.gif"}},
      {true,
       true,
       {"https://srv/L1.htm", "https://srv/L2.gif", "http://srv/plain.htm", "https://other/R1.gif",
        "https://srv:8443/R2.gif"}},
      {true,
       false,
       {"http://srv/plain.htm", "https://srv/L1.htm", "https://other/R1.gif", "https://srv:8443/R2.gif",
        "https://srv/L2.gif"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("follow remote ") + (row.follow_remote ? "on" : "off") + ", local first " +
                 (row.local_first ? "on" : "off"));
    // Each row needs its own module, because the queue and the page snapshot belong to it and
    // links from one row would still be there in the next.
    VelonixModule module;
    FakeBrowserWindows windows;
    module.ShellWindowsObject = &windows;
    module.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
    module.Settings.FollowRemoteLinks = row.follow_remote;
    module.Settings.FirstFollowLocalLinks = row.local_first;
    windows.AddWindow("https://srv/page.htm?session=1", "Page", links);
    module.OnTimerCache();
    // The page is recorded without its query, and the queued links name it in that same short form
    // as their page.
    EXPECT_EQ(Used(module.PageSnapshot.entries()), std::vector<std::string>{"https://srv/page.htm"});
    EXPECT_EQ(Used(module.Queue.LinkUrls()), row.queue);
    EXPECT_EQ(module.Queue.LinkPages()[0], "https://srv/page.htm");
  }
}

TEST_F(HttpsQueue, AnHttpsLinkOfAnHttpPageIsRemote) {
  m.Settings.FollowRemoteLinks = false;
  auto w =
      browser.AddWindow("http://srv/index.htm", "Index", {"https://srv/secure.htm", "http://srv/plain.htm"});
  // The link in-frame.gif shares scheme and server with its frame and is still refused, while
  // frame-local.gif is taken although its frame is https.
  w->Doc->AddFrame("https://srv/frame.htm", {"https://srv/in-frame.gif", "http://srv/frame-local.gif"});
  m.OnTimerCache();
  // The frame's links are judged against the top page, http://srv.
  EXPECT_THAT(Queue(), ElementsAre("http://srv/plain.htm", "http://srv/frame-local.gif"));
}

// Sets up an https page with six references, four that may be loaded and two that are plain http.
// The tests queue links, let the engine work the queue empty and then compare what was asked of
// the network with what was registered.
class HttpsFetch : public EngineTest {
 protected:
  HttpsFetch() {
    Start(1);
    net.SetResponse("https://srv/d/page.htm",
                    FakeInternet::Page("<img src=\"pic.gif\"><img src=\"http://srv/d/plain.gif\">"
                                       "<img src=\"https://cdn/x.gif\"><img src=\"/top.jpg\">"
                                       "<APPLET CODE=\"http://srv/App.class\"><APPLET CODE=\"Safe.class\">"));
    // The two http addresses get answers as well. If one were asked for by mistake, it would
    // succeed and show up among the requests and in the register instead of passing as a failed
    // download.
    for (const char* url : {"https://srv/d/pic.gif", "http://srv/d/plain.gif", "https://cdn/x.gif",
                            "https://srv/top.jpg", "http://srv/App.class", "https://srv/d/Safe.class"}) {
      net.SetResponse(url, FakeInternet::Page("data"));
    }
  }
};

TEST_F(HttpsFetch, AWorkerAsksPort443OverTlsAndRegistersTheFullUrl) {
  // The page is the one link put in by hand; the other four requests come from references found in
  // its text, joined to its address.
  module.Queue.InsertLink("https://srv/d/page.htm", "https://srv/index.htm");
  ASSERT_TRUE(RunQueueDry());

  // Mixed content (the two http references) is never asked for.
  EXPECT_EQ(net.RequestedUrls(),
            (std::vector<std::string>{"https://srv/d/page.htm", "https://srv/d/pic.gif", "https://cdn/x.gif",
                                      "https://srv/top.jpg", "https://srv/d/Safe.class"}));
  const auto transfers = net.Transfers();
  ASSERT_EQ(transfers.size(), 5u);
  const std::pair<const char*, const char*> asked[] = {{"srv", "d/page.htm"},
                                                       {"srv", "d/pic.gif"},
                                                       {"cdn", "x.gif"},
                                                       {"srv", "top.jpg"},
                                                       {"srv", "d/Safe.class"}};
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(transfers[i].server, asked[i].first);
    EXPECT_EQ(transfers[i].object, asked[i].second);
    EXPECT_EQ(transfers[i].port, INTERNET_DEFAULT_HTTPS_PORT);
    // In WinINet it is this flag that turns on TLS; port 443 alone would not, so both are checked.
    EXPECT_EQ(transfers[i].flags, INTERNET_FLAG_SECURE);
  }
  EXPECT_EQ(Registered(),
            (std::vector<std::string>{"https://srv/d/page.htm", "https://srv/d/pic.gif", "https://cdn/x.gif",
                                      "https://srv/top.jpg", "https://srv/d/Safe.class"}));
  // One update per registered address, with the count raised each time. The address is given
  // whole, scheme included.
  EXPECT_THAT(monitor.CachedUpdates(), ElementsAre(Pair("Cached 1 items", "https://srv/d/page.htm"),
                                                   Pair("Cached 2 items", "https://srv/d/pic.gif"),
                                                   Pair("Cached 3 items", "https://cdn/x.gif"),
                                                   Pair("Cached 4 items", "https://srv/top.jpg"),
                                                   Pair("Cached 5 items", "https://srv/d/Safe.class")));
  // Every handle opened for the five transfers must be closed once the queue is empty.
  EXPECT_EQ(net.OpenHandles(), 0u);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(HttpsFetch, AServerThatNamesAPortKeepsItAndHttpStaysOnPort80) {
  net.SetResponse("https://127.0.0.1:8443/a.gif", FakeInternet::Page("data"));
  net.SetResponse("http://srv/b.gif", FakeInternet::Page("data"));
  module.Queue.InsertLink("https://127.0.0.1:8443/a.gif", "https://127.0.0.1:8443/");
  // Queued directly, an http link is fetched even though its page is https. The rule on mixed
  // content acts on references read from a page, not on links already in the queue.
  module.Queue.InsertLink("http://srv/b.gif", "https://127.0.0.1:8443/");
  ASSERT_TRUE(RunQueueDry());
  const auto transfers = net.Transfers();
  ASSERT_EQ(transfers.size(), 2u);
  // The layer takes the port from the server name.
  EXPECT_EQ(transfers[0].server, "127.0.0.1:8443");
  // The port argument stays at the https default although the server name says 8443; the name is
  // passed on with its port.
  EXPECT_EQ(transfers[0].port, INTERNET_DEFAULT_HTTPS_PORT);
  EXPECT_EQ(transfers[0].flags, INTERNET_FLAG_SECURE);
  EXPECT_EQ(transfers[0].object, "a.gif");
  EXPECT_EQ(transfers[1].server, "srv");
  EXPECT_EQ(transfers[1].port, INTERNET_DEFAULT_HTTP_PORT);
  EXPECT_EQ(transfers[1].flags, 0u);
  EXPECT_EQ(transfers[1].object, "b.gif");
}

TEST_F(HttpsFetch, TheMonitorShowsTheWholeHttpsUrlOfAWaitingOrLoadingLink) {
  module.Queue.InsertLink("https://srv/wait.gif", "https://srv/");
  // The slot is filled by hand to look like a worker in the middle of a download. The queue is not
  // run in this test, so wait.gif stays waiting and both kinds of line can be seen at once.
  Slot(1).ThreadStatus.set(kThreadExecuting);
  Slot(1).ThreadUrl.set("https://srv/d/page.htm");
  Slot(1).ThreadId = 7;
  module.DisplayMonitor();
  EXPECT_THAT(monitor.QueueLines, ElementsAre("Wait https://srv/wait.gif"));
  EXPECT_THAT(monitor.ThreadLines, ElementsAre("Load https://srv/d/page.htm (0 byte/sec)"));
  // Takes the made-up download back out of the slot before the fixture is torn down, so that no
  // thread with id 7 seems to be running.
  Slot(1).ThreadId = 0;
  Slot(1).ThreadStatus.set(kThreadEnd);
  Slot(1).ThreadUrl.set("");
}

}  // namespace
}  // namespace velonix::testing

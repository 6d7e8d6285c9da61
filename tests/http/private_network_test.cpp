// The prefetcher and the user's own networks, over real HTTP: a prefetch
// for a public page connects to public addresses only (checked on the
// address connected to, on every hop and reference), says it is a prefetch,
// and keeps no error answer in the store. Traffic goes only to loopback and
// to a test host in a network namespace the test makes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/http/beast_internet.h"
#include "platform/page_scopes.h"
#include "platform/store/cache_store.h"
#include "support/origin_server.h"
#include "support/test_netns.h"
#include "tests/core/engine_fixture.h"

namespace velonix::testing {
namespace {

namespace fs = std::filesystem;
using enum AddressScope;

// mkdtemp creates the folder and writes its final name over the X's in place, so the pattern has
// to be a writable string and is itself the result. The fixtures that call this remove the folder
// in their destructors.
fs::path MakeTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "velonix-privnet-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

BeastInternetOptions Direct() {
  BeastInternetOptions options;
  options.proxy = "";
  options.no_proxy = "";
  return options;
}

// The max-age matters for the error answers: when one is missing from the store, its own headers
// are not the reason. A status other than 200 gets a placeholder reason phrase.
OriginResponse Body(std::string body, int status = 200) {
  OriginResponse response;
  response.status = status;
  response.reason = status == 200 ? "OK" : "Status";
  response.body = std::move(body);
  // A shared cache could keep every one of these.
  response.headers = {{"Cache-Control", "max-age=3600"}};
  return response;
}

// Built on Body, so the hop carries the same max-age as a page and may be stored in its own right.
OriginResponse Redirect(const std::string& location) {
  OriginResponse response = Body("moved", 302);
  response.headers.emplace_back("Location", location);
  return response;
}

// One request as a worker makes it, on a BeastInternet of its own.
struct Transfer {
  bool sent = false;
  // Holds the last error after a failed send and 0 after a good one. It is also 0 when no
  // connection handle was obtained, so check sent first.
  std::uint32_t error = 0;
  std::string body;
};

// Makes the whole call sequence of one download and returns when it is over. A page scope turns
// the request into a prefetch for a page of that scope; without one it is an ordinary request.
Transfer Fetch(BeastInternet& net, const std::string& server, const std::string& object,
               std::optional<AddressScope> page) {
  Transfer out;
  const auto session = net.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
  const auto connection =
      net.InternetConnect(session, server, INTERNET_DEFAULT_HTTP_PORT, INTERNET_SERVICE_HTTP);
  if (connection == 0) return out;
  // The mark belongs to the connection and is set before a request is opened on it, so it is in
  // place when the send has to judge the address.
  if (page) net.SetPrefetchFor(connection, *page);
  const auto request = net.HttpOpenRequest(connection, "GET", object, "*/*");
  out.sent = request != 0 && net.HttpSendRequest(request);
  // Read straight after the send, before the handles are closed, so that the code reported is the
  // one the send left.
  out.error = out.sent ? 0 : net.GetLastError();
  char buffer[4096];
  std::uint32_t n = 0;
  // Ends at a read of zero bytes or at a failed read; the two are not told apart, so callers
  // compare the body. After a failed send the loop is skipped and the body stays empty.
  while (out.sent && net.InternetReadFile(request, buffer, sizeof buffer, &n) && n > 0)
    out.body.append(buffer, n);
  net.InternetCloseHandle(connection);
  net.InternetCloseHandle(request);
  net.InternetCloseHandle(session);
  return out;
}

class TransferLayer : public ::testing::Test {
 protected:
  // Must be declared before the store, because members are built in declaration order and the
  // store is opened on this folder.
  fs::path folder = MakeTempFolder();
  OriginServer origin;
  CacheStore store{folder};
  ~TransferLayer() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

TEST_F(TransferLayer, APublicPagesPrefetchNeverConnectsToThisMachine) {
  Watchdog dog(60, "prefetches to loopback");
  origin.Route("/a.htm", Body("a"));
  BeastInternet net(&store, Direct());
  const std::string port = std::to_string(origin.port());
  // The name is no way around it: the address it leads to decides.
  for (const std::string& server :
       std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "LocalHost:" + port}) {
    SCOPED_TRACE(server);
    // The counter runs on across the loop, so each pass compares with its own starting value. One
    // request adds exactly 1, however many addresses a name such as localhost has.
    const auto before = net.PrivateAddressRefusals();
    const Transfer t = Fetch(net, server, "a.htm", Public);
    EXPECT_FALSE(t.sent);
    EXPECT_EQ(t.error, kErrorPrivateAddressRefused);
    EXPECT_EQ(net.PrivateAddressRefusals(), before + 1);
  }
  EXPECT_TRUE(origin.Requests().empty());
  // Stronger than an empty request log: a client that connected and hung up without sending would
  // still be counted here.
  EXPECT_EQ(origin.AcceptedConnections(), 0u);
  EXPECT_FALSE(store.Contains(origin.Url("/a.htm")));

  // A page of this machine may prefetch its own links.
  for (AddressScope page : {Loopback, Private, LinkLocal, Unspecified}) {
    // The four scopes other than Public are treated alike here: a page in any of them may reach
    // loopback.
    const Transfer t = Fetch(net, "127.0.0.1:" + port, "a.htm", page);
    EXPECT_TRUE(t.sent) << ScopeName(page);
    EXPECT_EQ(t.body, "a");
  }
  // One hit for each of the four fetches, so a copy stored by an earlier one did not stand in for
  // a later request. The refusals stay at the 3 from the first loop.
  EXPECT_EQ(origin.Hits("/a.htm"), 4u);
  EXPECT_EQ(net.PrivateAddressRefusals(), 3u);
}

TEST_F(TransferLayer, APrefetchSaysSoAndOtherRequestsDoNot) {
  Watchdog dog(60, "Sec-Purpose");
  origin.Route("/a.htm", Body("a"));
  BeastInternet net(&store, Direct());
  ASSERT_TRUE(Fetch(net, origin.HostPort(), "a.htm", Loopback).sent);
  // Same server and object as the line before; the missing page scope is the one difference, so it
  // alone explains the missing header.
  ASSERT_TRUE(Fetch(net, origin.HostPort(), "a.htm", std::nullopt).sent);
  const auto requests = origin.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Sec-Purpose"), "prefetch");
  EXPECT_EQ(requests[1].Header("Sec-Purpose"), "");
}

TEST_F(TransferLayer, AnErrorAnswerToAPrefetchIsNotStored) {
  Watchdog dog(60, "error answers");
  struct Case {
    // Each case pairs an answer's status with the kind of request, where an empty page means an
    // ordinary one, and tells whether the store should hold the answer afterwards.
    int status;
    std::optional<AddressScope> page;
    bool stored;
  };
  const Case cases[] = {
      {404, Loopback, false}, {410, Loopback, false}, {503, Loopback, false},    {501, Loopback, false},
      {200, Loopback, true},  {301, Loopback, true},  {404, std::nullopt, true},  // the help browser's own
                                                                                  // reads keep today's rule
  };
  BeastInternet net(&store, Direct());
  int i = 0;
  for (const auto& c : cases) {
    // Every case gets a path of its own, from /e0.htm to /e6.htm, so an entry stored by one case
    // cannot be mistaken for another's.
    const std::string path = "/e" + std::to_string(i++) + ".htm";
    OriginResponse response = Body("answer", c.status);
    if (c.status == 301) response.headers.emplace_back("Location", "ftp://elsewhere/");  // not followed
    origin.Route(path, response);
    const Transfer t = Fetch(net, origin.HostPort(), path.substr(1), c.page);
    // An error status is still a completed transfer: the send succeeds and the body is delivered.
    // What changes for a prefetch is whether the answer is kept.
    ASSERT_TRUE(t.sent) << c.status;
    EXPECT_EQ(t.body, "answer") << c.status;
    EXPECT_EQ(store.Contains(origin.Url(path)), c.stored) << c.status << (c.page ? " prefetch" : "");
  }
}

TEST_F(TransferLayer, ThroughAProxyTheTargetsNameIsResolvedHere) {
  Watchdog dog(60, "proxy");
  // The origin stands in for an upstream proxy: it answers every request.
  origin.SetFallback([](const OriginRequest&) { return std::optional<OriginResponse>(Body("via proxy")); });
  BeastInternetOptions options;
  options.proxy = origin.HostPort();
  options.no_proxy = "";
  BeastInternet net(&store, options);
  for (const char* server :
       {"127.0.0.1:81", "localhost:81", "10.0.0.1", "[::ffff:192.168.1.1]", "[fe80::1]"}) {
    // With a proxy, the socket would connect to the proxy, so a check on that address alone would
    // say nothing about the target. The targets cover loopback, a private address, a private IPv4
    // address mapped into IPv6, and link-local.
    const Transfer t = Fetch(net, server, "x.htm", Public);
    EXPECT_FALSE(t.sent) << server;
    EXPECT_EQ(t.error, kErrorPrivateAddressRefused) << server;
  }
  EXPECT_TRUE(origin.Requests().empty());
  // A public target goes to the proxy (and nowhere else).
  const Transfer t = Fetch(net, std::string(TestHostNamespace::kUnusedPublicAddress) + ":9", "x.htm", Public);
  // The proxy itself listens on loopback, yet a public page's prefetch may use it: the rule is
  // applied to the target's address, not to the proxy's.
  EXPECT_TRUE(t.sent);
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(origin.Requests()[0].target, "http://198.51.100.2:9/x.htm");
  EXPECT_EQ(origin.Requests()[0].Header("Sec-Purpose"), "prefetch");
}

TEST_F(TransferLayer, ServerScopeIsTheScopeOfTheAddressesANameHas) {
  BeastInternet net(&store, Direct());
  const auto session = net.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
  const auto connection = net.InternetConnect(session, "127.0.0.1", 80, INTERNET_SERVICE_HTTP);
  // The answers differ although the connection stays the same, so the server argument decides. A
  // port or the brackets around an IPv6 address do not disturb the result.
  EXPECT_EQ(net.ServerScope(connection, "127.0.0.1:8080"), Loopback);
  EXPECT_EQ(net.ServerScope(connection, "localhost"), Loopback);
  EXPECT_EQ(net.ServerScope(connection, "10.1.2.3"), Private);
  EXPECT_EQ(net.ServerScope(connection, "[fe80::1]:80"), LinkLocal);
  EXPECT_EQ(net.ServerScope(connection, "198.51.100.2"), Public);
  EXPECT_EQ(net.ServerScope(connection, ""), Public);
  // A name that yields no address counts as Public, the scope whose prefetches are held back from
  // private addresses, so a failed lookup gains no extra reach.
  EXPECT_EQ(net.ServerScope(connection, "bad host"), Public);
  EXPECT_TRUE(origin.Requests().empty());
}

// The engine over real HTTP on loopback: a page found on a loopback page.
class EnginePrefetch : public ::testing::Test {
 protected:
  fs::path folder = MakeTempFolder();
  OriginServer origin;
  CacheStore store{folder};
  BeastInternet net{&store, Direct()};
  CapturingErrorSink errors;
  PageScopes scopes;
  // Declared last and so destroyed first: it holds pointers to the net, the scopes and the error
  // sink above, which have to outlive it.
  VelonixModule module;

  EnginePrefetch() {
    module.Internet = &net;
    // The loopback page, as the proxy served it to the browser.
    module.PageScopeRecord = &scopes;
    // Tests that name this URL as the finding page start from the loopback scope. The index page
    // of the public host is left unrecorded.
    scopes.Record(origin.Url("/index.htm"), Loopback);
    module.Errors = &errors;
    module.Types.SetTextFile("htm,html");
    module.Types.SetCacheableFile("htm,html,gif,jpg,class");
    module.InternetHandle = net.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
    module.CreateWorkerSlots();
    // One worker makes the runs predictable. It has index 1, which is why the tests look at
    // Slot(1) alone.
    module.Slots.SetThreadCount(1);
  }
  ~EnginePrefetch() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  ThreadClass& Slot(int i) { return *module.Slots.WorkerSlot(i); }
  // Plays dispatcher and worker on the calling thread. The slot is filled in first, since it is
  // all the worker function is given; when that function returns the run is over, and tests can
  // check results without waiting.
  void RunHere(const std::string& url, const std::string& page) {
    module.Slots.AssignSlot(1, url, page);
    Slot(1).ThreadUrl.set(url);
    Slot(1).ThreadStatus.set(kThreadStart);
    module.Slots.MainThreadFunction(Slot(1));
  }
  // Copies the register under the module's lock, as a worker may be changing it. A set makes the
  // comparison independent of order, but it also hides duplicates.
  std::set<std::string> Registered() {
    std::lock_guard lock(module.Critical);
    const auto urls = module.Register.Registered();
    return {urls.begin(), urls.end()};
  }
};

TEST_F(EnginePrefetch, PagesReferencesAndRedirectHopsSayTheyArePrefetches) {
  Watchdog dog(60, "prefetch marking");
  origin.Route("/d/page.htm", Body("<img src=\"pic.gif\"><img src=\"hop.gif\"><APPLET CODE=\"App.class\">"));
  origin.Route("/d/pic.gif", Body("p"));
  origin.Route("/d/hop.gif", Redirect(origin.Url("/d/real.gif")));
  origin.Route("/d/real.gif", Body("r"));
  origin.Route("/d/App.class", Body("c"));
  RunHere(origin.Url("/d/page.htm"), origin.Url("/index.htm"));

  const auto requests = origin.Requests();
  // The page, pic.gif, hop.gif, real.gif and App.class: the redirect accounts for two of the five.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) EXPECT_EQ(request.Header("Sec-Purpose"), "prefetch") << request.target;
  // The redirect is followed and both hops are stored, as before.
  EXPECT_TRUE(store.Contains(origin.Url("/d/hop.gif")));
  EXPECT_TRUE(store.Contains(origin.Url("/d/real.gif")));
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(EnginePrefetch, ANotFoundOrUnavailableAnswerLeavesNoStoreEntry) {
  Watchdog dog(60, "error answers");
  origin.Route("/d/page.htm", Body("<img src=\"gone.gif\"><img src=\"busy.gif\"><img src=\"ok.gif\">"));
  origin.Route("/d/gone.gif", Body("not here", 404));
  origin.Route("/d/busy.gif", Body("try later", 503));
  origin.Route("/d/ok.gif", Body("fine"));
  origin.Route("/missing.htm", Body("<html>no such page</html>", 404));
  RunHere(origin.Url("/d/page.htm"), origin.Url("/index.htm"));
  // Here the error answer is the page itself and not one of its references. The slot is used a
  // second time, after the first run has returned.
  RunHere(origin.Url("/missing.htm"), origin.Url("/index.htm"));

  EXPECT_FALSE(store.Contains(origin.Url("/d/gone.gif")));
  EXPECT_FALSE(store.Contains(origin.Url("/d/busy.gif")));
  EXPECT_FALSE(store.Contains(origin.Url("/missing.htm")));
  EXPECT_TRUE(store.Contains(origin.Url("/d/ok.gif")));
  EXPECT_TRUE(store.Contains(origin.Url("/d/page.htm")));
  // The register's rule is the worker's: what was read is registered.
  EXPECT_EQ(Registered(), (std::set<std::string>{origin.Url("/d/page.htm"), origin.Url("/d/gone.gif"),
                                                 origin.Url("/d/busy.gif"), origin.Url("/d/ok.gif"),
                                                 origin.Url("/missing.htm")}));
}

// A "public" server on a test host in a namespace of the test's own, and a
// loopback origin that no prefetch for it may reach.
class PublicHost : public EnginePrefetch {
 protected:
  TestHostNamespace netns;
  // Declared after the namespace, so that even without TearDown the server would be destroyed
  // before the namespace it lives in.
  std::unique_ptr<OriginServer> outside;

  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, but TearDown is still called, with
    // outside still null; resetting a null pointer does nothing.
    if (!netns.Ready()) GTEST_SKIP() << "no test network namespace: " << netns.Reason();
    // A socket belongs to the network namespace it is created in, so the server is built by a
    // factory handed to the namespace helper and not directly here.
    outside = netns.MakeInside<OriginServer>(
        [&] { return std::make_unique<OriginServer>(OriginTls{}, netns.InsideAddress()); });
  }
  void TearDown() override { outside.reset(); }
  // Inside this fixture and its tests the name hides the Public address scope, which would have to
  // be written as AddressScope::Public.
  std::string Public(const std::string& path) { return outside->Url(path); }
  // Each probe calls OnCacheChanged first to keep the queue moving. Both conditions are needed:
  // once the last link is taken, the queue is empty while the worker may still be busy with it.
  bool DispatchUntilIdle() {
    return WaitUntil([&] {
      module.OnCacheChanged();
      if (module.Slots.CheckBusyIEThread(1)) return false;
      return module.Queue.LinkCount() == 0;
    });
  }
};

TEST_F(PublicHost, APublicPagesLinkToThisMachineIsNotFetched) {
  Watchdog dog(90, "public page, loopback link");
  outside->Route("/other.htm", Body("<p>public</p>"));
  origin.Route("/reboot.htm", Body("<p>rebooted</p>"));
  const std::string page = Public("/index.htm");
  ::testing::internal::CaptureStderr();
  // The refused link goes in ahead of the good one, so the test also shows that a refusal does not
  // hold up the rest of the queue.
  module.Queue.InsertLink(origin.Url("/reboot.htm"), page);
  module.Queue.InsertLink(Public("/other.htm"), page);
  ASSERT_TRUE(DispatchUntilIdle());
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(origin.Requests().empty());
  EXPECT_EQ(origin.AcceptedConnections(), 0u);
  ASSERT_EQ(outside->Hits("/other.htm"), 1u);
  EXPECT_EQ(outside->Requests()[0].Header("Sec-Purpose"), "prefetch");
  EXPECT_TRUE(store.Contains(Public("/other.htm")));
  EXPECT_FALSE(store.Contains(origin.Url("/reboot.htm")));
  EXPECT_EQ(Registered(), std::set<std::string>{Public("/other.htm")});
  EXPECT_EQ(net.PrivateAddressRefusals(), 1u);
  EXPECT_NE(said.find("velonix: not prefetching " + origin.Url("/reboot.htm") +
                      ": a public page may not reach a private address\n"),
            std::string::npos)
      << said;
  // A refusal is reported on stderr and not through the error sink, and it leaves the slot in the
  // same end state as a finished download.
  EXPECT_TRUE(errors.Texts().empty());
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
}

TEST_F(PublicHost, ARedirectFromAPublicServerToThisMachineIsNotFollowed) {
  Watchdog dog(90, "public redirect to loopback");
  outside->Route("/jump.htm", Redirect(origin.Url("/reboot.htm")));
  origin.Route("/reboot.htm", Body("<p>rebooted</p>"));
  // The first hop is public and allowed, so checking the starting address once would not be
  // enough; the redirect's target has to be checked as well.
  RunHere(Public("/jump.htm"), Public("/index.htm"));

  EXPECT_EQ(outside->Hits("/jump.htm"), 1u);
  EXPECT_EQ(outside->Requests()[0].Header("Sec-Purpose"), "prefetch");
  EXPECT_TRUE(origin.Requests().empty());
  EXPECT_EQ(origin.AcceptedConnections(), 0u);
  EXPECT_FALSE(store.Contains(origin.Url("/reboot.htm")));
  // Not even jump.htm is registered, although its 302 answer arrived: the redirect did not lead to
  // a page that was read.
  EXPECT_TRUE(Registered().empty());
  EXPECT_EQ(net.PrivateAddressRefusals(), 1u);
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(PublicHost, APublicPagesReferencesToThisMachineAreNotFetched) {
  Watchdog dog(90, "public page, loopback references");
  // Found on a loopback page, but the page itself comes from the public host:
  // the address it was read from decides what its references may reach.
  outside->Route("/d/page.htm", Body("<img src=\"pub.gif\"><img src=\"" + origin.Url("/x.gif") +
                                     "\"><APPLET CODE=\"" + origin.Url("/App.class") + "\">"));
  outside->Route("/d/pub.gif", Body("p"));
  origin.Route("/x.gif", Body("x"));
  origin.Route("/App.class", Body("c"));
  RunHere(Public("/d/page.htm"), origin.Url("/index.htm"));

  EXPECT_TRUE(origin.Requests().empty());
  EXPECT_EQ(origin.AcceptedConnections(), 0u);
  EXPECT_EQ(outside->Hits("/d/page.htm"), 1u);
  EXPECT_EQ(outside->Hits("/d/pub.gif"), 1u);
  for (const auto& request : outside->Requests()) EXPECT_EQ(request.Header("Sec-Purpose"), "prefetch");
  // The refused image and applet do not spoil the rest: the page and its public image are still
  // registered, and the slot ends normally.
  EXPECT_EQ(Registered(), (std::set<std::string>{Public("/d/page.htm"), Public("/d/pub.gif")}));
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(PublicHost, ALoopbackPageMayLinkToThePublicHost) {
  Watchdog dog(90, "loopback page, public link");
  outside->Route("/a.htm", Body("<p>a</p>"));
  // The opposite direction to the tests above: the rule limits what public pages may reach, so a
  // loopback page's link to a public address is fetched and adds no refusal.
  RunHere(Public("/a.htm"), origin.Url("/index.htm"));
  EXPECT_EQ(outside->Hits("/a.htm"), 1u);
  EXPECT_TRUE(store.Contains(Public("/a.htm")));
  EXPECT_EQ(net.PrivateAddressRefusals(), 0u);
}

}  // namespace
}  // namespace velonix::testing

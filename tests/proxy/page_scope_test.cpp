// Which networks a page's links may reach, the whole way through: the
// browser loads its pages through the proxy, a page's name answers one
// address at the load and another at the prefetch (a rebinding), and pages
// frame others. The links are judged by the address the proxy read the page
// from, made no wider by the pages above a frame; what the name answers later
// decides nothing. Traffic goes only to loopback and to a test host in a
// network namespace of the test's own; the names are the test's resolver's.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/velonix_module.h"
#include "platform/error_sink.h"
#include "platform/fake/fake_browser.h"
#include "platform/http/beast_internet.h"
#include "platform/mutex.h"
#include "platform/page_scopes.h"
#include "platform/proxy/caching_proxy.h"
#include "platform/store/cache_store.h"
#include "proxy/proxy_fixture.h"
#include "support/origin_server.h"
#include "support/temp_folder.h"
#include "support/test_netns.h"
#include "support/watchdog.h"

namespace velonix::testing {
namespace {

namespace fs = std::filesystem;

// Where a name leads: the public test host, this machine, or nowhere.
enum class Answer { kPublic, kLoopback, kNone };

const char* AnswerName(Answer a) {
  return a == Answer::kPublic ? "public" : a == Answer::kLoopback ? "loopback" : "none";
}

OriginResponse Html(std::string body) {
  OriginResponse response;
  response.body = std::move(body);
  response.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=3600"}};
  return response;
}

// A name resolver whose answers the test changes between steps.
class TestNames {
 public:
  void Set(const std::string& name, std::string literal) {
    MutexLock lock(mutex_);
    names_[name] = std::move(literal);
  }
  std::vector<std::string> Lookup(const std::string& name) {
    MutexLock lock(mutex_);
    const auto found = names_.find(name);
    if (found == names_.end() || found->second.empty()) return {};
    return {found->second};
  }

 private:
  Mutex mutex_;
  std::map<std::string, std::string> names_ GUARDED_BY(mutex_);
};

class PageScopeTest : public ::testing::Test {
 protected:
  TestHostNamespace netns;
  std::unique_ptr<OriginServer> outside;  // the public host
  OriginServer local;                     // this machine: the links nobody public may reach
  fs::path folder = MakeTempFolder("velonix-page-scope");
  std::unique_ptr<CacheStore> store;
  TestNames names;
  PageScopes scopes;
  std::unique_ptr<CachingProxy> proxy;
  std::unique_ptr<BeastInternet> net;
  CapturingErrorSink errors;
  FakeBrowserWindows browser;
  // Last, so that its workers are joined before the rest goes.
  std::unique_ptr<VelonixModule> module;

  void SetUp() override {
    if (!netns.Ready()) GTEST_SKIP() << "no test network namespace: " << netns.Reason();
    outside = netns.MakeInside<OriginServer>(
        [&] { return std::make_unique<OriginServer>(OriginTls{}, netns.InsideAddress()); });
    store = std::make_unique<CacheStore>(folder / "store");
    const NameResolver resolve = [this](const std::string& host) { return names.Lookup(host); };

    CachingProxyOptions options;
    options.listen_host = "127.0.0.1";
    options.listen_port = 0;
    options.upstream_from_environment = false;
    options.page_scopes = &scopes;
    options.resolve = resolve;
    proxy = std::make_unique<CachingProxy>(*store, options);
    const auto started = proxy->Start();
    ASSERT_TRUE(started.ok) << started.message;

    BeastInternetOptions direct;
    direct.proxy = "";
    direct.no_proxy = "";
    direct.resolve = resolve;
    net = std::make_unique<BeastInternet>(store.get(), direct);

    module = std::make_unique<VelonixModule>();
    module->Internet = net.get();
    module->Errors = &errors;
    module->ShellWindowsObject = &browser;
    module->PageScopeRecord = &scopes;
    module->Types.SetTextFile("htm,html");
    module->Types.SetCacheableFile("htm,html,gif");
    module->InternetHandle = net->InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
    module->CreateWorkerSlots();
    module->Slots.SetThreadCount(2);
  }

  void TearDown() override {
    module.reset();
    net.reset();
    proxy.reset();
    store.reset();
    outside.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  std::string Literal(Answer a) const {
    return a == Answer::kPublic ? netns.InsideAddress() : a == Answer::kLoopback ? "127.0.0.1" : "";
  }
  // The port the page's URL names: that of the server its load-time answer
  // leads to (a later answer is only looked at, never connected to).
  std::uint16_t PortFor(Answer a) const { return a == Answer::kPublic ? outside->port() : local.port(); }

  // The browser's load of url through the proxy.
  void Load(const std::string& url) {
    ProxyClient client(proxy->port());
    client.Send(ProxyRequest("GET", url));
    const auto answer = client.Read();
    ASSERT_TRUE(answer) << url;
    ASSERT_EQ(answer->result_int(), 200) << url;
  }

  bool DispatchUntilIdle() {
    return WaitUntil([&] {
      module->OnCacheChanged();
      for (int i = 1; i <= 2; ++i)
        if (module->Slots.CheckBusyIEThread(i)) return false;
      return module->Queue.LinkCount() == 0;
    });
  }
};

TEST_F(PageScopeTest, ALinkToThisMachineIsFetchedOnlyWhenEveryPageAboveItWasServedFromHere) {
  Watchdog dog(120, "page scope");
  struct Case {
    Answer at_load;      // kNone: the browser never loaded the page through the proxy
    Answer at_prefetch;  // what the page's name answers when the worker runs
    bool framed;         // the link is in a loopback frame of the page, not on it
    bool fetched;
  };
  const Case cases[] = {
      {Answer::kPublic, Answer::kPublic, false, false},
      // Rebinding: public for the browser, this machine for the worker.
      {Answer::kPublic, Answer::kLoopback, false, false},
      {Answer::kLoopback, Answer::kLoopback, false, true},
      // Served from here, public by name now: the page still is this machine's.
      {Answer::kLoopback, Answer::kPublic, false, true},
      // Not served through the proxy: public, whatever the name answers.
      {Answer::kNone, Answer::kLoopback, false, false},
      // A public page frames this machine's admin page.
      {Answer::kPublic, Answer::kPublic, true, false},
      {Answer::kPublic, Answer::kLoopback, true, false},
      {Answer::kLoopback, Answer::kLoopback, true, true},
  };
  outside->Route("/index.htm", Html("<p>public page</p>"));
  local.Route("/index.htm", Html("<p>local page</p>"));
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(i));
    const std::string name = "page" + std::to_string(i) + ".test";
    const Answer served_by = c.at_load == Answer::kNone ? Answer::kPublic : c.at_load;
    const std::string page = "http://" + name + ":" + std::to_string(PortFor(served_by)) + "/index.htm";
    const std::string target = "/c" + std::to_string(i) + ".htm";
    local.Route(target, Html("<p>reached</p>"));
    targets.push_back(target);

    names.Set(name, Literal(c.at_load));
    if (c.at_load != Answer::kNone) Load(page);
    names.Set(name, Literal(c.at_prefetch));
    const auto window = browser.AddWindow(page, "Page " + std::to_string(i), {});
    if (c.framed) {
      const std::string admin = local.Url("/admin" + std::to_string(i) + ".htm");
      local.Route("/admin" + std::to_string(i) + ".htm", Html("<p>admin</p>"));
      Load(admin);
      window->Doc->AddFrame(admin, {local.Url(target)});
    } else {
      window->Doc->Links.push_back(local.Url(target));
    }
  }
  ASSERT_TRUE(module->OnTimerCache());
  ASSERT_EQ(module->Queue.LinkCount(), std::size(cases));
  ASSERT_TRUE(DispatchUntilIdle());

  std::size_t refused = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string("load ") + AnswerName(c.at_load) + ", prefetch " + AnswerName(c.at_prefetch) +
                 (c.framed ? ", in a loopback frame" : ""));
    EXPECT_EQ(local.Hits(targets[i]), c.fetched ? 1u : 0u);
    EXPECT_EQ(store->Contains(local.Url(targets[i])), c.fetched);
    refused += c.fetched ? 0 : 1;
  }
  EXPECT_EQ(net->PrivateAddressRefusals(), refused);
  EXPECT_TRUE(errors.Texts().empty());
}

}  // namespace
}  // namespace velonix::testing

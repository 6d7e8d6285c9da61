// The prefetch engine over real HTTP: the workers load from a local origin
// server through the Beast client into the cache store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include "platform/http/beast_internet.h"
#include "platform/page_scopes.h"
#include "platform/store/cache_store.h"
#include "support/origin_server.h"
#include "tests/core/engine_fixture.h"

namespace velonix::testing {
namespace {

namespace fs = std::filesystem;

fs::path MakeTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "velonix-engine-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

BeastInternetOptions DirectOptions() {
  BeastInternetOptions options;
  options.proxy = "";  // never an upstream from the environment in tests
  options.no_proxy = "";
  return options;
}

OriginResponse Body(std::string body, bool with_length = true) {
  OriginResponse response;
  response.body = std::move(body);
  response.send_content_length = with_length;
  response.headers = {{"Cache-Control", "max-age=3600"}};
  return response;
}

class EngineHttp : public ::testing::Test {
 protected:
  // Destroyed in reverse: the module joins its workers before the client, the
  // store and the server go.
  fs::path folder = MakeTempFolder();
  OriginServer origin;
  CacheStore store{folder};
  BeastInternet net{&store, DirectOptions()};
  CapturingErrorSink errors;
  PageScopes scopes;
  VelonixModule module;

  EngineHttp() {
    module.Internet = &net;
    // The origin's pages, as the proxy served them to the browser.
    module.PageScopeRecord = &scopes;
    for (const char* page : {"/", "/index.htm"}) scopes.Record(origin.Url(page), AddressScope::Loopback);
    module.Errors = &errors;
    module.Types.SetTextFile("htm,html,shtml,asp,hts,htx");
    module.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
    module.InternetHandle = net.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
  }
  ~EngineHttp() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  void Start(int threads, bool debug = false) {
    if (debug) {
      module.DebugMode = true;
      module.SlotCount = 1;
    }
    module.CreateWorkerSlots();
    module.Slots.SetThreadCount(threads);
  }

  ThreadClass& Slot(int i) { return *module.Slots.WorkerSlot(i); }
  int Busy() {
    int n = 0;
    for (int i = 1; i <= kMaxSlots; ++i)
      n += module.Slots.WorkerSlot(i) && module.Slots.CheckBusyIEThread(i) ? 1 : 0;
    return n;
  }
  bool WaitAllIdle() {
    return WaitUntil([&] { return Busy() == 0; });
  }
  // Dispatch passes, as ticks would run them, until `done` holds.
  bool DispatchUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      module.OnCacheChanged();
      return Busy() == 0 && done();
    });
  }
  bool QueueEmpty() { return module.Queue.LinkCount() == 0; }
  std::set<std::string> Registered() {
    std::lock_guard lock(module.Critical);
    const auto urls = module.Register.Registered();
    return {urls.begin(), urls.end()};
  }
  void RunHere(const std::string& url, const std::string& page) {
    module.Slots.AssignSlot(1, url, page);
    Slot(1).ThreadUrl.set(url);
    Slot(1).ThreadStatus.set(kThreadStart);
    module.Slots.MainThreadFunction(Slot(1));
  }
};

TEST_F(EngineHttp, APageAndItsReferencesLandInTheStoreAndTheRegister) {
  Start(5);
  origin.Route("/d/page.htm", Body("<html><img SRC=\"pic.gif\"><img src=\"/top.jpg\">"
                                   "<APPLET CODE=\"App.class\"></APPLET><img src=\"missing.gif\"></html>"));
  origin.Route("/d/pic.gif", Body(std::string(3000, 'g')));
  origin.Route("/top.jpg", Body(std::string(9000, 'j'), false));
  origin.Route("/d/App.class", Body("\xCA\xFE\xBA\xBE"));
  module.Queue.InsertLink(origin.Url("/d/page.htm"), origin.Url("/index.htm"));

  ASSERT_TRUE(DispatchUntil([&] { return QueueEmpty(); }));

  for (const char* path : {"/d/page.htm", "/d/pic.gif", "/top.jpg", "/d/App.class"}) {
    EXPECT_TRUE(store.Contains(origin.Url(path))) << path;
    EXPECT_EQ(origin.Hits(path), 1u) << path;
  }
  auto entry = store.Open(origin.Url("/top.jpg"));
  ASSERT_NE(entry, nullptr);
  std::string body(10000, '\0');
  body.resize(entry->Read(body.data(), body.size()));
  EXPECT_EQ(body, std::string(9000, 'j'));
  // A reference that is not found is asked for once and registered all the
  // same: the run registers every cacheable reference it read.
  EXPECT_EQ(origin.Hits("/d/missing.gif"), 1u);
  EXPECT_EQ(Registered(), (std::set<std::string>{origin.Url("/d/page.htm"), origin.Url("/d/pic.gif"),
                                                 origin.Url("/top.jpg"), origin.Url("/d/App.class"),
                                                 origin.Url("/d/missing.gif")}));
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(EngineHttp, TheSizeLimitDecidesWhatIsReadAndStored) {
  Start(1);
  Slot(1).ThreadMaxByteFile = 10000;
  origin.Route("/equal.htm", Body(std::string(10000, 'e')));
  origin.Route("/above.htm", Body(std::string(10001, 'a')));
  origin.Route("/cut.gif", Body(std::string(20000, 'c'), false));
  origin.Route("/below.gif", Body(std::string(9999, 'b'), false));

  RunHere(origin.Url("/equal.htm"), origin.Url("/"));
  RunHere(origin.Url("/above.htm"), origin.Url("/"));
  RunHere(origin.Url("/cut.gif"), origin.Url("/"));
  RunHere(origin.Url("/below.gif"), origin.Url("/"));

  // A length equal to the limit is read whole; one above it is asked for but
  // not read; without a length the transfer stops at the limit, and a body cut
  // short is never stored as if whole.
  EXPECT_TRUE(store.Contains(origin.Url("/equal.htm")));
  EXPECT_FALSE(store.Contains(origin.Url("/above.htm")));
  EXPECT_EQ(origin.Hits("/above.htm"), 1u);
  EXPECT_FALSE(store.Contains(origin.Url("/cut.gif")));
  EXPECT_TRUE(store.Contains(origin.Url("/below.gif")));
  EXPECT_EQ(Registered(), std::set<std::string>{origin.Url("/equal.htm")});
}

TEST_F(EngineHttp, FreezePausesATransferAndResumesIt) {
  Start(1);
  OriginResponse slow = Body(std::string(60 * 4096, 's'));
  slow.chunk_size = 4096;
  slow.chunk_delay = std::chrono::milliseconds(20);
  origin.Route("/slow.gif", slow);
  Slot(1).ThreadMaxByteFile = 1e6;
  // Found on a page of this machine, as dispatch records it.
  module.Slots.AssignSlot(1, origin.Url("/slow.gif"), origin.Url("/"));
  module.Slots.NavigateIEThread(1, origin.Url("/slow.gif"));
  ASSERT_TRUE(WaitUntil([&] { return Slot(1).ThreadByte.load() > 0; }));

  module.Frozen = true;
  // Let a read under way finish and the worker settle into its pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto frozen_at = Slot(1).ThreadByte.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(Slot(1).ThreadByte.load(), frozen_at);
  EXPECT_LT(frozen_at, 60 * 4096);
  EXPECT_TRUE(module.Slots.CheckBusyIEThread(1));

  module.Frozen = false;
  ASSERT_TRUE(WaitAllIdle());
  EXPECT_TRUE(store.Contains(origin.Url("/slow.gif")));
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
}

TEST_F(EngineHttp, AStopEndsAStalledTransfer) {
  Start(2);
  OriginResponse stalled = Body(std::string(5000, 'x'));
  stalled.stall_after_headers = true;
  origin.Route("/stalled.htm", stalled);
  OriginResponse late = Body("<p>late</p>");
  late.delay = std::chrono::seconds(20);
  origin.Route("/late.htm", late);
  module.Slots.AssignSlot(1, origin.Url("/stalled.htm"), origin.Url("/"));
  module.Slots.AssignSlot(2, origin.Url("/late.htm"), origin.Url("/"));
  module.Slots.NavigateIEThread(1, origin.Url("/stalled.htm"));
  module.Slots.NavigateIEThread(2, origin.Url("/late.htm"));
  ASSERT_TRUE(WaitUntil([&] { return origin.Hits("/stalled.htm") == 1 && origin.Hits("/late.htm") == 1; }));

  module.Slots.StopIEThread(0);

  // Well inside the client's own read timeout of 30 s.
  ASSERT_TRUE(WaitUntil([&] { return Busy() == 0; }, std::chrono::seconds(8)));
  EXPECT_FALSE(store.Contains(origin.Url("/stalled.htm")));
  EXPECT_FALSE(store.Contains(origin.Url("/late.htm")));
  EXPECT_TRUE(Registered().empty());
}

TEST_F(EngineHttp, TwentyWorkersLoadAtOnce) {
  Start(20);
  for (int i = 0; i < 40; ++i) {
    OriginResponse page = Body("<p>" + std::to_string(i) + "</p>");
    // The first twenty keep their workers waiting long enough to be seen together.
    if (i < 20) page.delay = std::chrono::milliseconds(3000);
    origin.Route("/p" + std::to_string(i) + ".htm", page);
    module.Queue.InsertLink(origin.Url("/p" + std::to_string(i) + ".htm"), origin.Url("/"));
  }
  module.OnCacheChanged();
  // Twenty requests reach the server while every worker is still waiting.
  EXPECT_TRUE(WaitUntil([&] { return origin.Requests().size() >= 20; }));
  EXPECT_EQ(Busy(), 20);
  EXPECT_EQ(origin.Requests().size(), 20u);

  ASSERT_TRUE(DispatchUntil([&] { return QueueEmpty(); }));
  EXPECT_EQ(Registered().size(), 40u);
  for (int i = 0; i < 40; ++i)
    EXPECT_TRUE(store.Contains(origin.Url("/p" + std::to_string(i) + ".htm"))) << i;
}

TEST_F(EngineHttp, ALoweredWorkerCountUsesOnlyTheSlotsBelowIt) {
  Start(4);
  OriginResponse stalled = Body("<p>stalled</p>");
  stalled.stall_after_headers = true;
  for (int i = 0; i < 4; ++i) {
    origin.Route("/s" + std::to_string(i) + ".htm", stalled);
    module.Queue.InsertLink(origin.Url("/s" + std::to_string(i) + ".htm"), origin.Url("/"));
  }
  module.OnCacheChanged();
  ASSERT_TRUE(WaitUntil([&] { return origin.Requests().size() == 4; }));

  module.Slots.SetThreadCount(2);
  ASSERT_TRUE(WaitAllIdle());
  for (int i = 0; i < 6; ++i) {
    origin.Route("/n" + std::to_string(i) + ".htm", Body("<p>new</p>"));
    module.Queue.InsertLink(origin.Url("/n" + std::to_string(i) + ".htm"), origin.Url("/"));
  }
  bool above_busy = false;
  ASSERT_TRUE(DispatchUntil([&] {
    above_busy = above_busy || module.Slots.CheckBusyIEThread(3) || module.Slots.CheckBusyIEThread(4);
    return Registered().size() == 6;
  }));

  EXPECT_FALSE(above_busy);
  EXPECT_EQ(module.Slots.SlotUrlOf(3), origin.Url("/s2.htm"));
  EXPECT_EQ(module.Slots.SlotUrlOf(4), origin.Url("/s3.htm"));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(store.Contains(origin.Url("/n" + std::to_string(i) + ".htm"))) << i;
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(store.Contains(origin.Url("/s" + std::to_string(i) + ".htm"))) << i;
}

TEST_F(EngineHttp, DebugModeLoadsOnTheCallingThread) {
  Start(1, /*debug=*/true);
  origin.Route("/a.htm", Body("<img src=\"b.gif\">"));
  origin.Route("/b.gif", Body("GIF89a"));
  module.Queue.InsertLink(origin.Url("/a.htm"), origin.Url("/"));

  module.OnCacheChanged();
  EXPECT_EQ(origin.Requests().size(), 0u);
  EXPECT_EQ(module.Slots.MainThreadFunction(Slot(1)), 0xFFFFFFFFu);

  EXPECT_TRUE(store.Contains(origin.Url("/a.htm")));
  EXPECT_TRUE(store.Contains(origin.Url("/b.gif")));
  EXPECT_EQ(Registered(), (std::set<std::string>{origin.Url("/a.htm"), origin.Url("/b.gif")}));
  EXPECT_FALSE(Slot(1).ThreadHandler.joinable());
}

TEST_F(EngineHttp, AServerThatMisbehavesFailsOnlyThatTransfer) {
  Start(1);
  OriginResponse reset = Body(std::string(50000, 'r'));
  reset.reset_after_headers = true;
  origin.Route("/reset.htm", reset);
  OriginResponse garbage;
  garbage.raw = "HTTP/1.1 2OO OK\r\nContent-Length: 5\r\n\r\nhello";
  origin.Route("/garbage.htm", garbage);
  OriginResponse short_body;
  short_body.raw = "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n<p>only this</p>";
  origin.Route("/short.htm", short_body);
  OriginResponse chunks;
  chunks.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n";
  origin.Route("/chunks.htm", chunks);

  for (const char* path : {"/reset.htm", "/garbage.htm", "/short.htm", "/chunks.htm"}) {
    RunHere(origin.Url(path), origin.Url("/"));
    EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd) << path;
    EXPECT_FALSE(store.Contains(origin.Url(path))) << path;
    EXPECT_EQ(origin.Hits(path), 1u) << path;
  }
  EXPECT_TRUE(Registered().empty());
  EXPECT_TRUE(errors.Texts().empty());

  // The next transfer on the same slot is unharmed.
  origin.Route("/fine.htm", Body("<p>fine</p>"));
  RunHere(origin.Url("/fine.htm"), origin.Url("/"));
  EXPECT_TRUE(store.Contains(origin.Url("/fine.htm")));
}

TEST_F(EngineHttp, AServerThatIsNotThereEndsTheRunWithoutABox) {
  Start(1);
  // A port the origin had and gave back: nothing listens there.
  std::string url;
  {
    OriginServer gone;
    url = gone.Url("/a.htm");
  }
  RunHere(url, origin.Url("/"));
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
  EXPECT_TRUE(Registered().empty());
  EXPECT_TRUE(errors.Texts().empty());
}

// Cleaning the register (the 903rd registration) removes 902 entries while
// the engine lock is held; with an upstream proxy each removal also means a
// PURGE, which must not be waited for under the lock.
TEST(EnginePurges, CleaningTheRegisterSendsItsPurgesAfterTheLockIsLeft) {
  VelonixModule module;
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::string> received;
  std::vector<bool> lock_free;  // per PURGE: the engine lock was free when it arrived
  OriginServer upstream;
  upstream.SetFallback([&](const OriginRequest& request) -> std::optional<OriginResponse> {
    if (request.method != "PURGE") return std::nullopt;
    const bool free = module.Critical.TryEnter();
    if (free) module.Critical.Leave();
    std::unique_lock lock(mutex);
    received.push_back(request.target);
    lock_free.push_back(free);
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return open; });  // held until opened
    return OriginResponse{};
  });
  const auto opened = [&] {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  };

  const fs::path folder = MakeTempFolder();
  {
    CacheStore store(folder);
    BeastInternetOptions options;
    options.proxy = upstream.HostPort();
    options.no_proxy = "";
    options.purge_timeout = std::chrono::seconds(120);  // opened long before
    BeastInternet net(&store, options);
    CapturingErrorSink errors;
    module.Internet = &net;
    module.Errors = &errors;
    module.Settings.SaveFilesIntoCache = false;
    const auto url = [](int i) { return "http://site.test/f" + std::to_string(i) + ".gif"; };
    for (int i = 0; i < 902; ++i) {
      CacheEntryInfo info;
      info.url = url(i);
      info.status = 200;
      auto writer = store.Begin(info);
      ASSERT_TRUE(writer && writer->Append("x", 1) && writer->Commit());
    }

    auto registering = std::async(std::launch::async, [&] {
      for (int i = 0; i <= 902; ++i) module.Register.InsertCache(url(i), true);
    });
    const bool returned = registering.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!returned) opened();
    ASSERT_TRUE(returned) << "the cleaning waited for the upstream";
    registering.get();
    EXPECT_EQ(module.Register.Count(), 1);
    EXPECT_EQ(module.Register.Total(), 903);
    // The store's own entries went at once, under the lock.
    for (int i = 0; i < 902; ++i) EXPECT_FALSE(store.Contains(url(i))) << url(i);
    {
      // At most the first PURGE has reached the upstream, and it is still held.
      std::lock_guard lock(mutex);
      EXPECT_LE(received.size(), 1u);
    }
    EXPECT_FALSE(net.WaitForPurges(std::chrono::milliseconds(0)));

    opened();
    ASSERT_TRUE(net.WaitForPurges(std::chrono::seconds(60)));
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(received.size(), 902u);
      for (int i = 0; i < 902; ++i) EXPECT_EQ(received[i], url(i));
      // The first one may have come while the cleaning still went on; every
      // later one found the lock free.
      for (std::size_t i = 1; i < lock_free.size(); ++i) EXPECT_TRUE(lock_free[i]) << received[i];
    }
    EXPECT_TRUE(errors.Texts().empty());
    module.Internet = nullptr;
    module.Errors = nullptr;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace velonix::testing

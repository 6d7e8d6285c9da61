// A store write that fails while an answer is on its way never shortens that
// answer: a disk that fills up, one that is read-only, a store folder removed
// under the proxy. Each with a small answer (collapsible, so every client of
// it reads from the entry being filled), a large one (relayed as it comes)
// and a collapsed miss of two clients. Every client gets the whole body,
// nothing half-written stays, and each kind is logged once.
//
// The disks are tmpfs mounts in a mount namespace of the test's own, so the
// proxy's threads (started after it) see them and nobody else does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/caching_proxy.h"
#include "platform/store/cache_store.h"
#include "proxy/proxy_fixture.h"
#include "support/origin_server.h"
#include "support/private_tmpfs.h"
#include "support/temp_folder.h"
#include "support/watchdog.h"

namespace velonix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Pattern(std::size_t n, char seed) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 26) % 26);
  return s;
}

bool TempFileIn(const fs::path& folder) {
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec))
    if (item.path().filename().string().rfind(".tmp-", 0) == 0) return true;
  return false;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Kind {
  const char* what;
  const char* logged;  // the part of the one line that tells the kind
  std::uint64_t disk;
  bool writes;  // an entry is begun (and fails later)
  std::function<bool(PrivateTmpfs& disk)> before;
  // While the answer is being written into its entry.
  std::function<void(PrivateTmpfs& disk, CacheStore& store)> strike;
  std::function<void(PrivateTmpfs& disk)> after;
};

struct Answer {
  const char* path;
  std::size_t size;
  std::size_t piece;  // the origin sends it in pieces of this size, 50 ms apart
  bool collapsed;     // a second client asks for it while it comes
};

TEST(ProxyStoreFailures, EveryClientGetsTheWholeBodyAndNothingHalfWrittenStays) {
  Watchdog dog(120, "the proxy over a failing store");
  const std::vector<Kind> kinds = {
      {"the disk fills up", "no room in", 4 * 1024 * 1024, true, [](PrivateTmpfs&) { return true; },
       [](PrivateTmpfs& disk, CacheStore&) { disk.FillLeaving("hog", 0); },
       [](PrivateTmpfs& disk) { fs::remove(disk.path() / "hog"); }},
      {"read-only", "Read-only file system", 4 * 1024 * 1024, false,
       [](PrivateTmpfs& disk) { return disk.MakeReadOnly(); }, [](PrivateTmpfs&, CacheStore&) {},
       [](PrivateTmpfs&) {}},
      {"the folder removed", "went away", 16 * 1024 * 1024, true, [](PrivateTmpfs&) { return true; },
       [](PrivateTmpfs&, CacheStore& store) { fs::remove_all(store.folder()); }, [](PrivateTmpfs&) {}},
  };
  const std::vector<Answer> answers = {
      {"/small.html", 40 * 1024, 4 * 1024, false},
      {"/large.gif", 1024 * 1024, 64 * 1024, false},
      {"/collapsed.css", 160 * 1024, 8 * 1024, true},
  };
  OriginServer origin;
  for (const Answer& answer : answers) {
    OriginResponse response;
    response.headers = {{"Cache-Control", "max-age=600"}};
    response.body = Pattern(answer.size, answer.path[1]);
    response.chunk_size = answer.piece;
    response.chunk_delay = 50ms;
    origin.Route(answer.path, response);
  }

  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    TempFolder root("velonix-proxy-store-fails");
    PrivateTmpfs disk(root.path(), kind.disk);
    if (!disk.ok()) GTEST_SKIP() << "no private tmpfs here: " << disk.problem();
    CacheStore store(root.path() / "store");
    ASSERT_TRUE(kind.before(disk));
    origin.ClearLog();

    ::testing::internal::CaptureStderr();
    {
      CachingProxyOptions options;
      options.listen_host = "127.0.0.1";
      options.listen_port = 0;
      options.upstream_from_environment = false;
      options.collapse_max_bytes = 512 * 1024;  // the large answer is relayed, not collapsed
      CachingProxy proxy(store, options);
      ASSERT_TRUE(proxy.Start().ok);
      for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.path);
        const std::string url = origin.Url(answer.path);
        const std::uint64_t hits_before = proxy.Stats().hits;
        ProxyClient first(proxy.port());
        first.Send(ProxyRequest("GET", url));
        if (kind.writes) {
          ASSERT_TRUE(WaitUntil([&] { return TempFileIn(store.folder()); })) << "no entry was begun";
        } else {
          ASSERT_TRUE(WaitUntil([&] { return origin.Hits(answer.path) > 0; }));
        }
        std::optional<ProxyClient> second;
        if (answer.collapsed) {
          second.emplace(proxy.port());
          second->Send(ProxyRequest("GET", url));
          // Struck only once the second client reads from the entry too.
          if (kind.writes) {
            ASSERT_TRUE(WaitUntil([&] { return proxy.Stats().hits > hits_before; }));
          }
        }
        kind.strike(disk, store);
        for (ProxyClient* client : {&first, second ? &*second : nullptr}) {
          if (!client) continue;
          const auto response = client->Read();
          ASSERT_TRUE(response) << "the answer was cut short";
          EXPECT_EQ(response->result_int(), 200);
          EXPECT_EQ(response->body().size(), answer.size);
          EXPECT_TRUE(response->body() == Pattern(answer.size, answer.path[1]));
        }
        if (answer.collapsed && kind.writes) {
          EXPECT_EQ(origin.Hits(answer.path), 1u) << "one origin request";
        }
        EXPECT_FALSE(store.Contains(url));
        EXPECT_FALSE(TempFileIn(store.folder())) << "half an entry stayed";
        kind.after(disk);
        origin.ClearLog();
      }
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "velonix: cache store:"), 1u) << log;
    EXPECT_EQ(Count(log, kind.logged), 1u) << log;
  }
}

}  // namespace
}  // namespace velonix::testing

// Writes the store cannot make: a full disk, a read-only one, a folder
// removed under the store. The store first makes room from its oldest
// entries; a write that still fails drops its entry at once, leaves nothing
// half-written, and is logged once for each kind. A worker's fetch reads the
// whole body all the same and stores nothing of it.
//
// The full and read-only disks are small tmpfs mounts in a mount namespace of
// the test's own (support/private_tmpfs.h).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/beast_internet.h"
#include "platform/internet.h"
#include "platform/store/cache_store.h"
#include "support/origin_server.h"
#include "support/private_tmpfs.h"
#include "support/temp_folder.h"
#include "support/watchdog.h"

namespace velonix {
namespace {

namespace fs = std::filesystem;
using testing::OriginResponse;
using testing::OriginServer;
using testing::PrivateTmpfs;
using testing::TempFolder;
using testing::Watchdog;

std::string Pattern(std::size_t n, char seed = 'a') {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 26) % 26);
  return s;
}

CacheEntryInfo InfoFor(const std::string& url) {
  CacheEntryInfo info;
  info.url = url;
  info.status = 200;
  info.reason = "OK";
  info.headers = {{"Cache-Control", "max-age=600"}};
  return info;
}

bool Put(CacheStore& store, const std::string& url, const std::string& body) {
  auto writer = store.Begin(InfoFor(url));
  return writer && writer->Append(body.data(), body.size()) && writer->Commit();
}

std::string ReadAll(CacheEntryReader& reader) {
  std::string body;
  char chunk[4096];
  while (std::size_t n = reader.Read(chunk, sizeof chunk)) body.append(chunk, n);
  return body;
}

// The store's temporary files: what a write left half-done.
std::vector<std::string> Leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    const std::string name = item.path().filename().string();
    if (name.rfind(".tmp-", 0) == 0) names.push_back(name);
  }
  return names;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Eight entries of 100 KB, each used a second after the one before.
void PutOldEntries(CacheStore& store) {
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 8; ++i) {
    const std::string url = "http://a.test/" + std::to_string(i);
    ASSERT_TRUE(Put(store, url, Pattern(100 * 1024))) << url;
    for (const auto& item : fs::directory_iterator(store.folder())) {
      if (fs::last_write_time(item.path()) > base + std::chrono::minutes(1))
        fs::last_write_time(item.path(), base + std::chrono::seconds(i));
    }
  }
}

TEST(StoreWriteFailures, OlderEntriesMakeRoomAndTheNewOneIsStored) {
  Watchdog dog(60, "making room in the store");
  struct Row {
    const char* what;
    bool tmpfs;              // a 1 MiB disk, the store without a limit of its own
    std::uint64_t capacity;  // the store's limit; 0: none
  };
  const std::vector<Row> rows = {
      {"out of space on a 1 MiB disk", true, 0},
      {"near its limit of 1 MiB", false, 1024 * 1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempFolder root("velonix-room");
    std::optional<PrivateTmpfs> disk;
    if (row.tmpfs) {
      disk.emplace(root.path(), 1024 * 1024);
      if (!disk->ok()) GTEST_SKIP() << "no private tmpfs here: " << disk->problem();
    }
    CacheStore store(root.path() / "store");
    store.SetCapacity(row.capacity);
    PutOldEntries(store);
    if (::testing::Test::HasFatalFailure()) return;

    ::testing::internal::CaptureStderr();
    const std::string body = Pattern(300 * 1024, 'k');
    EXPECT_TRUE(Put(store, "http://a.test/new", body));
    const std::string log = ::testing::internal::GetCapturedStderr();

    auto reader = store.Open("http://a.test/new");
    ASSERT_TRUE(reader);
    EXPECT_EQ(ReadAll(*reader), body);
    EXPECT_FALSE(store.Contains("http://a.test/0")) << "the entry used longest ago goes first";
    EXPECT_TRUE(store.Contains("http://a.test/7")) << "the latest one stays";
    EXPECT_TRUE(Leftovers(store.folder()).empty());
    EXPECT_EQ(log, "") << "room was made: nothing failed";
  }
}

// What each kind of failure does to a store: `make` readies the folder, and
// `fail` makes one write that must fail (after `before` bytes of the body).
struct FailureRow {
  const char* what;
  const char* logged;  // the part of the line that tells the kind
  std::uint64_t disk;  // the tmpfs's size
  std::function<bool(PrivateTmpfs& disk, CacheStore& store)> make;
  std::function<void(CacheStore& store)> mid_body = [](CacheStore&) {};
};

std::vector<FailureRow> FailureRows() {
  return {
      {"no space, nothing to evict", "no room in", 1024 * 1024,
       [](PrivateTmpfs& disk, CacheStore&) { return disk.FillLeaving("hog", 16 * 1024); }},
      {"read-only", "Read-only file system", 1024 * 1024,
       [](PrivateTmpfs& disk, CacheStore&) { return disk.MakeReadOnly(); }},
      {"the folder removed", "went away", 8 * 1024 * 1024, [](PrivateTmpfs&, CacheStore&) { return true; },
       [](CacheStore& store) { fs::remove_all(store.folder()); }},
  };
}

TEST(StoreWriteFailures, AFailedWriteLeavesNothingAndIsLoggedOncePerKind) {
  Watchdog dog(60, "failing store writes");
  for (const FailureRow& row : FailureRows()) {
    SCOPED_TRACE(row.what);
    TempFolder root("velonix-store-fails");
    PrivateTmpfs disk(root.path(), row.disk);
    if (!disk.ok()) GTEST_SKIP() << "no private tmpfs here: " << disk.problem();
    CacheStore store(root.path() / "store");
    ASSERT_TRUE(row.make(disk, store));

    ::testing::internal::CaptureStderr();
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string url = "http://a.test/" + std::to_string(attempt);
      const std::string body = Pattern(200 * 1024);
      auto writer = store.Begin(InfoFor(url));
      if (writer) {
        bool ok = writer->Append(body.data(), 4096);
        row.mid_body(store);
        ok = ok && writer->Append(body.data() + 4096, body.size() - 4096);
        ok = ok && writer->Commit();
        EXPECT_FALSE(ok);
        writer.reset();
      }
      EXPECT_FALSE(store.Contains(url));
      EXPECT_TRUE(Leftovers(store.folder()).empty());
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "velonix: cache store:"), 1u) << log;
    EXPECT_EQ(Count(log, row.logged), 1u) << log;
    EXPECT_NE(log.find(store.folder().string()), std::string::npos) << log;
  }
}

BeastInternetOptions Direct() {
  BeastInternetOptions options;
  options.proxy = "";
  options.no_proxy = "";
  return options;
}

// One worker's fetch, to the end of data; `after_first_read` runs once the
// first bytes are in.
struct WorkerFetch {
  bool sent = false;
  bool read_ok = false;  // every read succeeded up to the end of data
  std::string body;
};

WorkerFetch Fetch(InternetApi& net, InternetHandleValue session, const std::string& server,
                  const std::string& object, const std::function<void()>& after_first_read) {
  WorkerFetch f;
  const InternetHandleValue connection = net.InternetConnect(session, server, 80, INTERNET_SERVICE_HTTP);
  const InternetHandleValue request = net.HttpOpenRequest(connection, "GET", object, "*/*");
  f.sent = request != 0 && net.HttpSendRequest(request);
  char buffer[4096];
  while (f.sent) {
    std::uint32_t n = 0;
    if (!net.InternetReadFile(request, buffer, sizeof buffer, &n)) break;
    if (n == 0) {
      f.read_ok = true;
      break;
    }
    if (f.body.empty()) after_first_read();
    f.body.append(buffer, n);
  }
  net.InternetCloseHandle(connection);
  net.InternetCloseHandle(request);
  return f;
}

TEST(StoreWriteFailures, AWorkersFetchReadsTheWholeBodyAndStoresNothing) {
  Watchdog dog(90, "a worker's fetch into a failing store");
  OriginServer origin;
  const std::vector<std::pair<const char*, std::size_t>> sizes = {{"/small.html", 40 * 1024},
                                                                  {"/large.gif", 1536 * 1024}};
  for (const auto& [path, size] : sizes) {
    OriginResponse response;
    response.headers = {{"Cache-Control", "max-age=600"}};
    response.body = Pattern(size);
    response.chunk_size = 32 * 1024;
    origin.Route(path, response);
  }
  for (const FailureRow& row : FailureRows()) {
    SCOPED_TRACE(row.what);
    TempFolder root("velonix-worker-fails");
    PrivateTmpfs disk(root.path(), row.disk);
    if (!disk.ok()) GTEST_SKIP() << "no private tmpfs here: " << disk.problem();
    CacheStore store(root.path() / "store");
    ASSERT_TRUE(row.make(disk, store));

    ::testing::internal::CaptureStderr();
    {
      BeastInternet net(&store, Direct());
      const InternetHandleValue session = net.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
      ASSERT_GT(session, 0);
      for (const auto& [path, size] : sizes) {
        const WorkerFetch f =
            Fetch(net, session, origin.HostPort(), std::string(path).substr(1), [&] { row.mid_body(store); });
        EXPECT_TRUE(f.sent) << path;
        EXPECT_TRUE(f.read_ok) << path;
        EXPECT_EQ(f.body.size(), size) << path;
        EXPECT_TRUE(f.body == Pattern(size)) << path;
        EXPECT_FALSE(store.Contains(origin.Url(path))) << path;
        EXPECT_TRUE(Leftovers(store.folder()).empty()) << path;
      }
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "velonix: cache store:"), 1u) << log;
    EXPECT_EQ(Count(log, row.logged), 1u) << log;
  }
}

}  // namespace
}  // namespace velonix

#include "platform/store/cache_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <thread>

#include "support/temp_folder.h"

namespace velonix {
namespace {

namespace fs = std::filesystem;

using testing::TempFolder;

CacheEntryInfo Info(const std::string& url) {
  CacheEntryInfo info;
  info.url = url;
  info.status = 200;
  info.reason = "OK";
  info.headers = {{"Content-Type", "text/html"}, {"Vary", "Accept-Encoding"}};
  info.vary_request = {{"accept-encoding", "gzip"}};
  info.request_time = 1000;
  info.response_time = 1001;
  info.validated_time = 1001;
  return info;
}

bool Put(CacheStore& store, const std::string& url, const std::string& body) {
  auto writer = store.Begin(Info(url));
  return writer && writer->Append(body.data(), body.size()) && writer->Commit();
}

std::string ReadAll(CacheEntryReader& reader, std::size_t piece = 7) {
  std::string out;
  std::string buffer(piece, '\0');
  while (std::size_t n = reader.Read(buffer.data(), buffer.size())) out.append(buffer.data(), n);
  return out;
}

std::vector<fs::path> Files(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) files.push_back(item.path());
  return files;
}

TEST(CacheStore, KeepsStatusHeadersVaryValuesTimesAndBody) {
  TempFolder folder;
  CacheStore store(folder.path() / "cache");
  const std::string body = std::string("binary\0body", 11) + std::string(100000, 'z');
  ASSERT_TRUE(Put(store, "http://a.test/x.html", body));

  auto reader = store.Open("http://a.test/x.html");
  ASSERT_NE(reader, nullptr);
  const CacheEntryInfo& info = reader->info();
  EXPECT_EQ(info.url, "http://a.test/x.html");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.reason, "OK");
  EXPECT_EQ(info.headers, Info("").headers);
  EXPECT_EQ(info.vary_request, (HeaderList{{"accept-encoding", "gzip"}}));
  EXPECT_EQ(info.request_time, 1000);
  EXPECT_EQ(info.response_time, 1001);
  EXPECT_EQ(info.body_size, body.size());
  EXPECT_EQ(ReadAll(*reader, 4096), body);
  EXPECT_TRUE(store.Contains("http://a.test/x.html"));
  EXPECT_FALSE(store.Contains("http://a.test/y.html"));
}

TEST(CacheStore, TimesOutOfRangeAreClampedWhenAnEntryIsRead) {
  TempFolder folder;
  CacheStore store(folder.path() / "cache");
  struct Row {
    std::int64_t stored, read;
  };
  const std::vector<Row> rows = {
      {std::numeric_limits<std::int64_t>::min(), 0},
      {-1, 0},
      {0, 0},
      {1700000000, 1700000000},
      {kLatestEntryTime, kLatestEntryTime},
      {kLatestEntryTime + 1, kLatestEntryTime},
      {2640416308579008513, kLatestEntryTime},
      {std::numeric_limits<std::int64_t>::max(), kLatestEntryTime},
  };
  for (const Row& row : rows) {
    CacheEntryInfo info = Info("http://a.test/t");
    info.request_time = info.response_time = info.validated_time = row.stored;
    auto writer = store.Begin(info);
    ASSERT_TRUE(writer && writer->Commit());
    auto reader = store.Open(info.url);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->info().request_time, row.read) << row.stored;
    EXPECT_EQ(reader->info().response_time, row.read) << row.stored;
    EXPECT_EQ(reader->info().validated_time, row.read) << row.stored;
  }
}

TEST(StoreKey, SpellsHostPortAndTargetAsTheBrowserSendsThem) {
  struct Row {
    std::string host;
    std::uint16_t port;
    std::string target;
    std::string key;
  };
  const std::vector<Row> rows = {
      {"Example.COM", 80, "/a.html", "http://example.com/a.html"},
      {"example.com", 8080, "/", "http://example.com:8080/"},
      {"example.com", 80, "", "http://example.com/"},
      {"example.com", 80, "?q=1", "http://example.com/?q=1"},
      {"example.com", 80, "//b", "http://example.com//b"},
      {"example.com", 80, "/a//b/", "http://example.com/a//b/"},
      {"example.com", 80, "/a#top", "http://example.com/a"},
      {"::1", 81, "/x", "http://[::1]:81/x"},
      {"[::1]", 81, "/x", "http://[::1]:81/x"},
      {"[::1]", 80, "/x", "http://[::1]/x"},
  };
  for (const Row& row : rows) EXPECT_EQ(StoreKey(row.host, row.port, row.target), row.key) << row.target;
}

TEST(StoreKey, TheSchemeIsPartOfTheKey) {
  struct Row {
    std::string scheme;
    std::string host;
    std::uint16_t port;
    std::string target;
    std::string key;
  };
  const std::vector<Row> rows = {
      {"https", "Example.COM", 443, "/a.html", "https://example.com/a.html"},
      {"https", "example.com", 80, "/a.html", "https://example.com:80/a.html"},
      {"HTTPS", "example.com", 8443, "/", "https://example.com:8443/"},
      {"http", "example.com", 443, "/a.html", "http://example.com:443/a.html"},
      {"http", "example.com", 80, "/a.html", "http://example.com/a.html"},
      {"https", "::1", 443, "/x#frag", "https://[::1]/x"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(StoreKey(row.scheme, row.host, row.port, row.target), row.key) << row.scheme << row.target;
  // One path, two schemes: two entries.
  EXPECT_NE(StoreKey("https", "example.com", 8000, "/a"), StoreKey("http", "example.com", 8000, "/a"));
}

TEST(CacheStore, EntriesSurviveANewStoreOnTheSameFolder) {
  TempFolder folder;
  {
    CacheStore store(folder.path());
    ASSERT_TRUE(Put(store, "http://a.test/", "kept"));
  }
  CacheStore again(folder.path());
  auto reader = again.Open("http://a.test/");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(ReadAll(*reader), "kept");
}

TEST(CacheStore, ABodyIsReadBackAsItGrowsAndAfterTheWriterIsGone) {
  TempFolder folder;
  CacheStore store(folder.path());
  for (const bool commit : {true, false}) {
    const std::string url = commit ? "http://a.test/kept" : "http://a.test/dropped";
    auto writer = store.Begin(Info(url));
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->Append("first ", 6));
    auto reader = writer->ReadBack();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->info().url, url);
    EXPECT_EQ(reader->info().headers, Info(url).headers);
    char buffer[16];
    ASSERT_EQ(reader->Read(buffer, 6), 6u);
    EXPECT_EQ(std::string(buffer, 6), "first ");
    ASSERT_TRUE(writer->Append("second", 6));
    if (commit) {
      ASSERT_TRUE(writer->Commit());
    }
    writer.reset();
    // The rest is still there for the reader, published or not.
    ASSERT_EQ(reader->Read(buffer, 6), 6u) << commit;
    EXPECT_EQ(std::string(buffer, 6), "second") << commit;
    EXPECT_EQ(store.Contains(url), commit);
  }
}

TEST(CacheStore, AnEntryIsAbsentUntilCommitAndAnAbandonedWriterLeavesNothing) {
  TempFolder folder;
  CacheStore store(folder.path());
  {
    auto writer = store.Begin(Info("http://a.test/p"));
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->Append("part", 4));
    EXPECT_FALSE(store.Contains("http://a.test/p"));
  }
  EXPECT_FALSE(store.Contains("http://a.test/p"));
  EXPECT_TRUE(Files(folder.path()).empty());

  auto writer = store.Begin(Info("http://a.test/p"));
  ASSERT_TRUE(writer->Append("whole", 5));
  EXPECT_FALSE(store.Contains("http://a.test/p"));
  ASSERT_TRUE(writer->Commit());
  EXPECT_TRUE(store.Contains("http://a.test/p"));
  EXPECT_FALSE(writer->Append("more", 4));
  EXPECT_EQ(Files(folder.path()).size(), 1u);
}

TEST(CacheStore, AReaderKeepsItsVersionWhileANewOneReplacesIt) {
  TempFolder folder;
  CacheStore store(folder.path());
  ASSERT_TRUE(Put(store, "http://a.test/v", std::string(50000, '1')));
  auto old_reader = store.Open("http://a.test/v");
  ASSERT_NE(old_reader, nullptr);
  char first[10];
  ASSERT_EQ(old_reader->Read(first, sizeof first), sizeof first);

  ASSERT_TRUE(Put(store, "http://a.test/v", "2"));
  EXPECT_EQ(ReadAll(*old_reader), std::string(50000 - 10, '1'));
  auto new_reader = store.Open("http://a.test/v");
  ASSERT_NE(new_reader, nullptr);
  EXPECT_EQ(ReadAll(*new_reader), "2");
}

TEST(CacheStore, DamagedOrTruncatedEntriesReadAsAbsentAndAreRemoved) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> damages = {
      {"truncated body", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 20); }},
      {"truncated header", [](const fs::path& p) { fs::resize_file(p, 30); }},
      {"empty file", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"flipped header byte",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(25);
         f.put('#');
       }},
      {"appended bytes",
       [](const fs::path& p) {
         std::ofstream f(p, std::ios::app | std::ios::binary);
         f << "tail";
       }},
      {"not an entry",
       [](const fs::path& p) {
         std::ofstream f(p, std::ios::trunc | std::ios::binary);
         f << "HTTP/1.1 200 OK\r\n\r\nhello";
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    TempFolder folder;
    CacheStore store(folder.path());
    ASSERT_TRUE(Put(store, "http://a.test/d", std::string(1000, 'd')));
    auto files = Files(folder.path());
    ASSERT_EQ(files.size(), 1u);
    damage(files[0]);
    EXPECT_EQ(store.Open("http://a.test/d"), nullptr);
    EXPECT_TRUE(Files(folder.path()).empty());
    // The store goes on working for that URL.
    ASSERT_TRUE(Put(store, "http://a.test/d", "fresh"));
    auto reader = store.Open("http://a.test/d");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(ReadAll(*reader), "fresh");
  }
}

TEST(CacheStore, FileNamesComeFromAHashSoNoUrlSteersAPath) {
  TempFolder folder;
  const fs::path store_folder = folder.path() / "store";
  CacheStore store(store_folder);
  const std::vector<std::string> urls = {
      "http://a.test/../../../../etc/passwd",
      "http://a.test/dir/sub/file.html",
      "../../escape",
      "/absolute/path",
      std::string("http://a.test/nul\0byte", 22),
      "http://a.test/\x01\x7f\xff%2e%2e%2f",
      std::string(5000, '/'),
  };
  for (const auto& url : urls) ASSERT_TRUE(Put(store, url, url)) << url;
  auto files = Files(folder.path());
  // Only the store folder itself and one flat file per URL.
  ASSERT_EQ(files.size(), urls.size() + 1);
  for (const auto& file : files) {
    if (file == store_folder) continue;
    EXPECT_EQ(file.parent_path(), store_folder);
    EXPECT_EQ(file.filename().string().size(), 16u + 6u) << file;
  }
  for (const auto& url : urls) {
    auto reader = store.Open(url);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->info().url, url);
    EXPECT_EQ(ReadAll(*reader), url);
  }
  // The URL is checked, not only its hash: a prefix or near match is a miss.
  EXPECT_EQ(store.Open("http://a.test/nul"), nullptr);
}

TEST(CacheStore, UpdateHeadersKeepsTheBodyAndRemoveDeletes) {
  TempFolder folder;
  CacheStore store(folder.path());
  ASSERT_TRUE(Put(store, "http://a.test/u", "body"));
  auto old_reader = store.Open("http://a.test/u");
  ASSERT_TRUE(store.UpdateHeaders("http://a.test/u", {{"ETag", "\"2\""}}, 5000));
  auto reader = store.Open("http://a.test/u");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->info().headers, (HeaderList{{"ETag", "\"2\""}}));
  EXPECT_EQ(reader->info().validated_time, 5000);
  EXPECT_EQ(reader->info().status, 200);
  EXPECT_EQ(reader->info().vary_request, Info("").vary_request);
  EXPECT_EQ(ReadAll(*reader), "body");
  EXPECT_EQ(old_reader->info().headers, Info("").headers);
  EXPECT_EQ(ReadAll(*old_reader), "body");
  EXPECT_FALSE(store.UpdateHeaders("http://a.test/none", {}, 1));

  EXPECT_TRUE(store.Remove("http://a.test/u"));
  EXPECT_FALSE(store.Contains("http://a.test/u"));
  EXPECT_FALSE(store.Remove("http://a.test/u"));
  EXPECT_TRUE(Files(folder.path()).empty());
}

TEST(CacheStore, PastItsCapacityTheEntriesUsedLongestAgoGo) {
  TempFolder folder;
  CacheStore store(folder.path());
  const std::string body(3000, 'b');
  // Ten entries of a little over 3 KB, each used a second after the one before.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Put(store, "http://a.test/" + std::to_string(i), body));
    auto files = Files(folder.path());
    for (const auto& file : files) {
      if (fs::last_write_time(file) > base + std::chrono::minutes(1)) {
        fs::last_write_time(file, base + std::chrono::seconds(i));
      }
    }
  }
  const std::uint64_t all = store.SizeOnDisk();
  EXPECT_GT(all, 30000u);
  EXPECT_TRUE(store.Open("http://a.test/0") != nullptr);  // used again: now the most recent

  store.SetCapacity(all / 2);
  EXPECT_LE(store.SizeOnDisk(), all / 2);
  EXPECT_TRUE(store.Contains("http://a.test/0"));
  EXPECT_TRUE(store.Contains("http://a.test/9"));
  EXPECT_FALSE(store.Contains("http://a.test/1"));
  EXPECT_FALSE(store.Contains("http://a.test/2"));
  std::uint64_t on_disk = 0;
  for (const auto& file : Files(folder.path())) on_disk += fs::file_size(file);
  EXPECT_EQ(on_disk, store.SizeOnDisk());

  // A new commit past the capacity trims again; a new store counts what it finds.
  ASSERT_TRUE(Put(store, "http://a.test/big", std::string(all / 3, 'x')));
  EXPECT_LE(store.SizeOnDisk(), all / 2);
  EXPECT_TRUE(store.Contains("http://a.test/big"));
  CacheStore again(folder.path());
  EXPECT_EQ(again.SizeOnDisk(), store.SizeOnDisk());
  EXPECT_TRUE(store.Remove("http://a.test/big"));
  EXPECT_LT(store.SizeOnDisk(), again.SizeOnDisk());
}

TEST(CacheStore, ANewFolderIsTheUsersOnly) {
  TempFolder folder;
  CacheStore store(folder.path() / "new");
  EXPECT_EQ(fs::status(folder.path() / "new").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(CacheStore, ManyThreadsWriteReadAndRemoveAtOnce) {
  TempFolder folder;
  CacheStore store(folder.path());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string url = "http://a.test/" + std::to_string(i % 5);
        const std::string body = url + "#" + std::to_string(t);
        Put(store, url, body);
        if (auto reader = store.Open(url)) {
          std::string got = ReadAll(*reader);
          if (got.rfind(url + "#", 0) != 0) ++wrong;
        }
        if (i % 7 == 0) store.Remove(url);
        if (i % 3 == 0) store.UpdateHeaders(url, {{"X", std::to_string(t)}}, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  std::uint64_t on_disk = 0;
  for (const auto& file : Files(folder.path())) on_disk += fs::file_size(file);
  EXPECT_EQ(on_disk, store.SizeOnDisk());
  for (const auto& file : Files(folder.path())) {
    EXPECT_NE(file.filename().string().rfind(".tmp-", 0), 0u) << "temporary file left: " << file;
  }
}

}  // namespace
}  // namespace velonix

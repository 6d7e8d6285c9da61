/*
 * Checks the register of cached URLs by the values it returns and by what the recording internet
 * layer and the fake monitor have seen. InsertCache gives the index of a new entry or -1, and a
 * new entry moves Count, Total and the table size seen through Urls. The table starts with one
 * empty entry and widens when a new URL finds it full; once its last index is 1000, the next new
 * URL empties it first. A cleaning resets Count and the table but not Total, and whether it asks
 * for removals depends on SaveFilesIntoCache at that moment.
 */
#include <gmock/gmock.h>

#include <thread>

#include "core_fixture.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

using CachedRegister = CoreTest;

std::string Url(int i) { return "http://srv/f" + std::to_string(i) + ".gif"; }

TEST_F(CachedRegister, StoresEachUrlOnceAndGrowsInStepsOfOneHundred) {
  EXPECT_EQ(m.Register.InsertCache("http://srv/a.htm", true), 0);
  EXPECT_EQ(m.Register.Urls().size(), 1u);
  EXPECT_EQ(m.Register.InsertCache("http://srv/b.htm", true), 1);
  EXPECT_EQ(m.Register.Urls().size(), 101u);
  EXPECT_EQ(m.Register.InsertCache("http://srv/a.htm", true), -1);
  EXPECT_EQ(m.Register.Count(), 2);
  EXPECT_EQ(m.Register.Total(), 2);
  EXPECT_TRUE(m.Register.IsCached("http://srv/b.htm"));
  EXPECT_FALSE(m.Register.IsCached("http://srv/B.htm"));
}

TEST_F(CachedRegister, TheLastIndexStepsByOneHundredUpToOneThousand) {
  // Registrations since the start, and the table's size after them.
  const std::pair<int, std::size_t> rows[] = {
      {1, 1},     {2, 101},   {101, 101}, {102, 201}, {201, 201},
      {202, 301}, {801, 801}, {802, 901}, {901, 901}, {902, 1001},
  };
  int done = 0;
  for (const auto& [registrations, size] : rows) {
    // done is both the number registered so far and the index the next URL must get, so the rows
    // have to stand in rising order.
    for (; done < registrations; ++done) ASSERT_EQ(m.Register.InsertCache(Url(done), true), done);
    EXPECT_EQ(m.Register.Urls().size(), size) << "after " << registrations;
    EXPECT_EQ(m.Register.Count(), registrations);
  }
}

TEST_F(CachedRegister, StoresNothingForItsOwnPageOrAnEmptyUrl) {
  EXPECT_EQ(m.Register.InsertCache("http://srv/a.htm", false), -1);
  EXPECT_EQ(m.Register.InsertCache("", true), -1);
  EXPECT_EQ(m.Register.Count(), 0);
  EXPECT_EQ(m.Register.Total(), 0);
  EXPECT_FALSE(m.Register.IsCached("http://srv/a.htm"));
  EXPECT_THAT(monitor.CachedUpdates(), IsEmpty());
}

TEST_F(CachedRegister, EmptyTextIsCachedExactlyWhileAnUnusedEntryExists) {
  EXPECT_TRUE(m.Register.IsCached(""));  // the one empty entry
  m.Register.InsertCache(Url(0), true);
  EXPECT_FALSE(m.Register.IsCached(""));  // the table is full
  m.Register.InsertCache(Url(1), true);
  EXPECT_TRUE(m.Register.IsCached(""));
}

TEST_F(CachedRegister, The903rdUrlCleansTheRegisterFirst) {
  m.Settings.SaveFilesIntoCache = false;
  for (int i = 0; i < 902; ++i) ASSERT_EQ(m.Register.InsertCache(Url(i), true), i);
  // 99 of these 1001 entries are still unused (1001 - 902), so it is the size of the table that
  // sets off the cleaning, not a lack of room.
  EXPECT_EQ(m.Register.Urls().size(), 1001u);
  EXPECT_TRUE(internet.Deleted().empty());

  EXPECT_EQ(m.Register.InsertCache(Url(902), true), 0);
  EXPECT_EQ(m.Register.Count(), 1);
  EXPECT_EQ(m.Register.Total(), 903);
  EXPECT_EQ(m.Register.Urls().size(), 1u);
  const auto deleted = internet.Deleted();
  ASSERT_EQ(deleted.size(), 902u);
  EXPECT_EQ(deleted.front(), Url(0));
  EXPECT_EQ(deleted.back(), Url(901));
  // Forgotten URLs may be registered anew.
  EXPECT_FALSE(m.Register.IsCached(Url(5)));
  EXPECT_TRUE(m.Register.IsCached(Url(902)));
  // Index 1, because Url(902) took index 0 right after the cleaning.
  EXPECT_EQ(m.Register.InsertCache(Url(5), true), 1);
}

TEST_F(CachedRegister, CleaningWithSaveFilesIntoCacheCheckedOnlyForgets) {
  m.Settings.SaveFilesIntoCache = true;
  m.Register.InsertCache(Url(1), true);
  m.Register.InsertCache(Url(2), true);
  m.Register.DeleteCacheFiles();
  EXPECT_TRUE(internet.Deleted().empty());
  EXPECT_EQ(m.Register.Count(), 0);
  EXPECT_EQ(m.Register.Urls().size(), 1u);
  EXPECT_FALSE(m.Register.IsCached(Url(1)));
  EXPECT_EQ(m.Register.Total(), 2);
}

TEST_F(CachedRegister, CleaningReadsTheBoxAsItStandsNow) {
  m.Settings.SaveFilesIntoCache = true;
  m.Register.InsertCache(Url(1), true);
  m.Settings.SaveFilesIntoCache = false;
  m.Register.DeleteCacheFiles();
  EXPECT_THAT(internet.Deleted(), ElementsAre(Url(1)));
}

TEST_F(CachedRegister, PostsTheCountAndFileNameOnlyWhileTheMonitorIsShown) {
  monitor.Shown = false;
  m.Register.InsertCache("http://srv/hidden.gif", true);
  monitor.Shown = true;
  // The registration made while the monitor was hidden still counts, which is why the first posted
  // text says 2 items.
  m.Register.InsertCache("http://srv/dir/shown.gif", true);
  m.Register.InsertCache("http://other/", true);  // empty file part: count only
  EXPECT_THAT(monitor.CachedUpdates(),
              ElementsAre(Pair("Cached 2 items", "dir/shown.gif"), Pair("Cached 3 items", "")));
}

TEST_F(CachedRegister, WorkersAndTheMainThreadMayUseItAtOnce) {
  m.Settings.SaveFilesIntoCache = false;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([this, w] {
      // The ranges 0-499, 1000-1499, 2000-2499 and 3000-3499 do not overlap, so no insert is
      // refused as a duplicate and Total must reach 2000 in whatever order the threads run.
      for (int i = 0; i < 500; ++i) m.Register.InsertCache(Url(w * 1000 + i), true);
    });
  }
  for (int i = 0; i < 2000; ++i) m.Register.IsCached(Url(i));
  for (auto& t : workers) t.join();
  EXPECT_EQ(m.Register.Total(), 2000);
  // Two cleanings happened (after 902 and 1804 registrations).
  EXPECT_EQ(internet.Deleted().size(), 1804u);
  // 2000 registrations less the 1804 that the two cleanings removed.
  EXPECT_EQ(m.Register.Count(), 196);
  EXPECT_THAT(errors.Texts(), IsEmpty());
}

}  // namespace
}  // namespace velonix::testing

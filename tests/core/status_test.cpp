// The figures of the status lines and the tray's tip: their texts, where each
// comes from (the snapshot, the queue, the layers, the links given up by the
// workers and the queue pass), and that an unchanged figure shows nothing.
#include <gmock/gmock.h>

#include <array>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "engine/status_lines.h"
#include "tests/core/engine_fixture.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;

// Checks the status figures at three levels. First, hand-built StatusFigures are turned into lines
// and a tip. Then a module with fake windows and layers gathers the figures itself, and
// RefreshStatus hands the texts to a FakeStatusView that counts how often it was shown. Last, a
// worker's routine loads from a FakeInternet and gives links up. DroppedLinks, indexed by
// DropReason, links the last two: the queue pass and the workers add to it, and RefreshStatus
// shows its counts.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Below 1024 the count is exact, with a singular for 1; above that it has one decimal. 5 MB and
// 100 KB is 5 + 100/1024 = 5.098, shown as 5.1 MB. TB is the largest unit, so 4096 TB keeps its
// large number.
TEST(ByteText, CountsInStepsOf1024) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } rows[] = {
      {0, "0 bytes"},   {1, "1 byte"},           {1023, "1023 bytes"},
      {1024, "1.0 KB"}, {1536, "1.5 KB"},        {5 * 1024 * 1024 + 1024 * 100, "5.1 MB"},
      {kGiB, "1.0 GB"}, {1024 * kGiB, "1.0 TB"}, {4096 * 1024 * kGiB, "4096.0 TB"},
  };
  for (const auto& row : rows) EXPECT_EQ(ByteText(row.bytes), row.text) << row.bytes;
}

// Holds the served and store figures fixed, so rows differ only in what they pass. A limit of 0
// stands for a store without a limit, and dropped follows the order of the last line: too big,
// wrong type, private, failed.
StatusFigures Figures(bool answers, std::uint64_t pages, std::uint64_t waiting, std::uint64_t limit,
                      std::array<std::uint64_t, kDropReasons> dropped) {
  StatusFigures f;
  f.layers.browser_answers = answers;
  f.layers.browser_name = answers ? "Chromium" : "";
  // Filled in even when no browser answers, because the "No browser at" line names the address
  // that was tried.
  f.layers.browser_address = "127.0.0.1:9222";
  f.layers.served_pages = 1;
  f.layers.served_bytes = 2048;
  f.layers.store_bytes = 300 * 1024 * 1024;
  f.layers.store_limit = limit;
  f.pages_open = pages;
  f.links_waiting = waiting;
  f.dropped = dropped;
  return f;
}

// The tip gives one total where the lines list the reasons: 1 + 2 + 3 + 4 becomes "10 dropped".
// Without a limit the lines say so, while the tip just leaves the second figure out.
TEST(StatusLines, SayWhatIsWatchedWhatWaitsWhatWasServedAndWhatWasDropped) {
  const struct {
    const char* name;
    StatusFigures figures;
    std::vector<std::string> lines;
    std::string tip;
  } rows[] = {
      {"a browser at work",
       Figures(true, 3, 12, kGiB, {1, 2, 3, 4}),
       {"Watching Chromium at 127.0.0.1:9222", "3 pages open, 12 links waiting",
        "Served from the store: 1 answer, 2.0 KB saved; store 300.0 MB of 1.0 GB",
        "Dropped: 1 too big, 2 wrong type, 3 private, 4 failed"},
       "Chromium, 3 pages, 12 waiting, 1 from the store (2.0 KB saved), store 300.0 MB/1.0 GB, 10 dropped"},
      {"no browser, and what to do",
       Figures(false, 0, 0, kGiB, {}),
       {"No browser at 127.0.0.1:9222; try velonix --launch-browser", "0 pages open, 0 links waiting",
        "Served from the store: 1 answer, 2.0 KB saved; store 300.0 MB of 1.0 GB",
        "Dropped: 0 too big, 0 wrong type, 0 private, 0 failed"},
       "no browser, 0 pages, 0 waiting, 1 from the store (2.0 KB saved), store 300.0 MB/1.0 GB, 0 dropped"},
      {"one of each, a store without a limit",
       Figures(true, 1, 1, 0, {}),
       {"Watching Chromium at 127.0.0.1:9222", "1 page open, 1 link waiting",
        "Served from the store: 1 answer, 2.0 KB saved; store 300.0 MB (no limit)",
        "Dropped: 0 too big, 0 wrong type, 0 private, 0 failed"},
       "Chromium, 1 page, 1 waiting, 1 from the store (2.0 KB saved), store 300.0 MB, 0 dropped"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(StatusLines(row.figures), row.lines) << row.name;
    EXPECT_EQ(StatusTipLine(row.figures), row.tip) << row.name;
    EXPECT_EQ(StatusTipLine(row.figures).find('\n'), std::string::npos) << row.name;
  }
}

// Connects the module to a fake view and fake layers. The layers are read anew at a refresh, so a
// test can alter layers.Set between two refreshes and see the change shown.
class StatusThroughTheEngine : public CoreTest {
 protected:
  StatusThroughTheEngine() {
    m.Status = &status;
    m.Layers = &layers;
    layers.Set.browser_answers = true;
    layers.Set.browser_name = "Firefox";
    layers.Set.browser_address = "ws://127.0.0.1:9222/session";
    layers.Set.served_pages = 5;
    layers.Set.served_bytes = 2048;
    layers.Set.store_bytes = 1536;
    layers.Set.store_limit = kGiB;
  }
  // Reads the counter itself, so a test can check what a queue pass added without a RefreshStatus.
  std::uint64_t Dropped(DropReason reason) const {
    return m.DroppedLinks[static_cast<std::size_t>(reason)].load();
  }

  FakeStatusView status;
  FakeLayerFigures layers;
};

// Of the five links on the first page a.htm and d.gif wait, b.pdf and c.zip are the wrong types,
// and the mailto link counts as neither. The second page repeats a.htm, which is queued once, so 2
// links wait and not 3.
TEST_F(StatusThroughTheEngine, FiguresComeFromTheSnapshotTheQueueTheLayersAndTheDrops) {
  browser.AddWindow(
      "http://srv/index.htm", "Index",
      {"http://srv/a.htm", "http://srv/b.pdf", "http://other/c.zip", "mailto:x@srv", "http://srv/d.gif"});
  browser.AddWindow("http://srv/two.htm", "Two", {"http://srv/a.htm"});
  // Has to come before RefreshStatus: this pass reads the windows, fills the queue and counts the
  // wrong types that the refresh then shows.
  m.OnTimerCache();
  m.RefreshStatus();
  ASSERT_EQ(status.Shows, 1);
  EXPECT_THAT(status.Lines,
              ElementsAre("Watching Firefox at ws://127.0.0.1:9222/session", "2 pages open, 2 links waiting",
                          "Served from the store: 5 answers, 2.0 KB saved; store 1.5 KB of 1.0 GB",
                          "Dropped: 0 too big, 2 wrong type, 0 private, 0 failed"));
  EXPECT_EQ(status.TipLine,
            "Firefox, 2 pages, 2 waiting, 5 from the store (2.0 KB saved), store 1.5 KB/1.0 GB, 2 dropped");
}

// The expected counts build up as 2, then 2 + 1 = 3, then 3 + 2 = 5. In the last step g.mp4 is on
// another server and remote links are off, yet it still counts as a wrong type.
TEST_F(StatusThroughTheEngine, APageIsCountedForItsWrongTypesOnceWhenItIsNew) {
  browser.AddWindow("http://srv/index.htm", "Index", {"http://srv/b.pdf", "http://other/c.zip"});
  m.OnTimerCache();
  EXPECT_EQ(Dropped(DropReason::kWrongType), 2u);
  // Another page changes the set: the first one is read again, not counted again.
  browser.AddWindow("http://srv/two.htm", "Two", {"http://srv/e.mp4"});
  m.OnTimerCache();
  EXPECT_EQ(Dropped(DropReason::kWrongType), 3u);
  m.OnTimerCache();  // no change, no pass
  EXPECT_EQ(Dropped(DropReason::kWrongType), 3u);
  // Local links only: the same count.
  m.Settings.FollowRemoteLinks = false;
  browser.AddWindow("http://srv/three.htm", "Three", {"http://srv/f.mp4", "http://other/g.mp4"});
  m.OnTimerCache();
  EXPECT_EQ(Dropped(DropReason::kWrongType), 5u);
}

TEST_F(StatusThroughTheEngine, AnUnchangedFigureShowsNothingAndATickShowsAChangeWithinASecond) {
  m.RefreshStatus();
  m.RefreshStatus();
  EXPECT_EQ(status.Shows, 1);
  // The status is looked at every fourth tick, so eight ticks include two looks, and neither may
  // show unchanged figures again.
  for (int tick = 0; tick < 8; ++tick) m.IETimer_Timer();
  EXPECT_EQ(status.Shows, 1);

  layers.Set.served_pages = 6;
  // Four ticks in a row contain one look wherever the accumulator stands, so the new figure must
  // appear by the end of this loop.
  for (int tick = 0; tick < 4; ++tick) m.IETimer_Timer();
  EXPECT_EQ(status.Shows, 2);
  EXPECT_EQ(status.Lines[2], "Served from the store: 6 answers, 2.0 KB saved; store 1.5 KB of 1.0 GB");

  m.CountDroppedLink(DropReason::kFailed);
  m.RefreshStatus();
  EXPECT_EQ(status.Shows, 3);
  EXPECT_EQ(status.Lines[3], "Dropped: 0 too big, 0 wrong type, 0 private, 1 failed");

  // Passing true shows the texts even though no figure has changed.
  m.RefreshStatus(true);
  EXPECT_EQ(status.Shows, 4);
}

// Without layers there is no address either, so the first line drops its "at" part, and the zero
// limit reads as "no limit".
TEST_F(StatusThroughTheEngine, WithoutLayersTheirFiguresAreZero) {
  m.Layers = nullptr;
  m.RefreshStatus();
  EXPECT_EQ(status.Lines[0], "No browser; try velonix --launch-browser");
  EXPECT_EQ(status.Lines[2], "Served from the store: 0 answers, 0 bytes saved; store 0 bytes (no limit)");
}

class DropsByWorkers : public EngineTest {
 protected:
  DropsByWorkers() {
    Start(5);
    net.SetServerScope("www.example", AddressScope::Public);
    net.SetServerScope("router", AddressScope::Private);
  }
  // Prepares slot 1 and then calls the worker's routine directly. The load is finished when this
  // returns, so the counters can be compared at once without waiting for a thread. Address and
  // start status must be set before the call, as the routine works from the slot.
  void RunHere(const std::string& url, const std::string& page) {
    module.Slots.AssignSlot(1, url, page);
    Slot(1).ThreadUrl.set(url);
    Slot(1).ThreadStatus.set(kThreadStart);
    module.Slots.MainThreadFunction(Slot(1));
  }
  std::array<std::uint64_t, kDropReasons> Counts() const {
    std::array<std::uint64_t, kDropReasons> counts{};
    for (std::size_t r = 0; r < kDropReasons; ++r) counts[r] = module.DroppedLinks[r].load();
    return counts;
  }
};

// All four counters are compared for a row, so a link counted twice or under a second reason fails
// as well. The limit itself still fits: 1000 bytes count nothing, 1001 count as too big.
TEST_F(DropsByWorkers, EachLinkGivenUpCountsOnceUnderItsReason) {
  using Failure = FakeInternet::Failure;
  // The 500-byte body stays below the limit of 1000, so these rows cannot be counted as too big.
  // The read failure is placed at 100, inside the body, to cut a load that has already begun.
  const auto failing = [](Failure where) {
    FakeInternet::Response r = FakeInternet::Page(std::string(500, 'x'));
    r.fail = where;
    r.fail_read_at = 100;
    return r;
  };
  const struct {
    const char* name;
    const char* url;
    FakeInternet::Response response;
    std::array<std::uint64_t, kDropReasons> counted;  // too big, wrong type, private, failed
  } rows[] = {
      {"a length above the limit",
       "http://www.example/big.htm",
       FakeInternet::Page(std::string(1001, 'z')),
       {1, 0, 0, 0}},
      {"no length, read past the limit",
       "http://www.example/long.htm",
       FakeInternet::Page(std::string(5000, 'z'), false),
       {1, 0, 0, 0}},
      {"exactly the limit",
       "http://www.example/fits.htm",
       FakeInternet::Page(std::string(1000, 'z')),
       {0, 0, 0, 0}},
      {"no connection", "http://down.example/a.htm", failing(Failure::kConnect), {0, 0, 0, 1}},
      {"no answer", "http://mute.example/b.htm", failing(Failure::kSend), {0, 0, 0, 1}},
      {"cut while read", "http://cut.example/c.htm", failing(Failure::kRead), {0, 0, 0, 1}},
      {"a private address", "http://router/reboot.htm", FakeInternet::Page("x"), {0, 0, 1, 0}},
  };
  Slot(1).ThreadMaxByteFile = 1000;
  module.Settings.LoadPageContents = false;
  for (const auto& row : rows) {
    net.SetResponse(row.url, row.response);
    // The counters keep growing from row to row, so a row is judged by the difference between the
    // counts before and after its run.
    const auto before = Counts();
    RunHere(row.url, "http://www.example/index.htm");
    auto added = Counts();
    for (std::size_t r = 0; r < kDropReasons; ++r) added[r] -= before[r];
    EXPECT_EQ(added, row.counted) << row.name;
  }
  // A link given up is a normal outcome: it raises a counter but must not bring up an error text.
  EXPECT_TRUE(errors.Texts().empty());
}

}  // namespace
}  // namespace velonix::testing

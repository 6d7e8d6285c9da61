// The worker's fetch routine over the fake internet layer: one run on a slot,
// the size limit, the text kept, the register, the references, Freeze, stops,
// the rate and the faults.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tests/core/engine_fixture.h"

namespace velonix::testing {
namespace {

// Drives slot 1 in three ways. Run starts a worker thread, for tests that stop, freeze or watch a
// transfer; RunHere makes the same run on the calling thread, so its results can be checked at
// once; Read calls ReadUrl alone, which leaves the status visible that a whole run would overwrite
// at its end.
class Fetch : public EngineTest {
 protected:
  Fetch() { Start(5); }

  // Starts slot 1 on url for a page found on `page`, as a dispatch pass does.
  void Run(const std::string& url, const std::string& page = "http://srv/") {
    // The link and its page are stored before the run starts, because the run looks up the page to
    // tell which URL it must not register.
    module.Slots.AssignSlot(1, url, page);
    module.Slots.NavigateIEThread(1, url);
  }
  // One whole run of slot 1 on the test's thread.
  void RunHere(const std::string& url, const std::string& page = "http://srv/") {
    module.Slots.AssignSlot(1, url, page);
    Slot(1).ThreadUrl.set(url);
    // A run goes ahead only from kThreadStart; with any other status MainThreadFunction would
    // return without reading.
    Slot(1).ThreadStatus.set(kThreadStart);
    module.Slots.MainThreadFunction(Slot(1));
  }
  // ReadUrl alone on slot 1, as inside a run.
  double Read(const std::string& url, double limit) {
    // This also clears a kThreadError left by an earlier read, so each call starts from the same
    // state.
    Slot(1).ThreadStatus.set(kThreadExecuting);
    return Slot(1).ReadUrl(url, limit);
  }
};

TEST_F(Fetch, ARunLoadsItsPageAndRegistersIt) {
  net.SetResponse("http://srv/dir/a.htm", FakeInternet::Page("<html>hello</html>"));
  Run("http://srv/dir/a.htm");
  ASSERT_TRUE(WaitAllIdle());

  const auto transfers = net.Transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].server, "srv");
  EXPECT_EQ(transfers[0].port, 80);
  EXPECT_EQ(transfers[0].verb, "GET");
  // The object is sent without its leading slash.
  EXPECT_EQ(transfers[0].object, "dir/a.htm");
  EXPECT_EQ(transfers[0].accept, "*/*");
  EXPECT_EQ(transfers[0].bytes_read, 18u);
  // The connection is closed first, then the request.
  EXPECT_GE(transfers[0].connection_closed_at, 0);
  // Both values are positions in the order of closing, so a difference of 1 means that nothing was
  // closed in between.
  EXPECT_EQ(transfers[0].request_closed_at, transfers[0].connection_closed_at + 1);
  EXPECT_EQ(Registered(), std::vector<std::string>{"http://srv/dir/a.htm"});
  // The text outlives the run, while the URL, the byte count and the rate are cleared. Tests of
  // those three must look while the transfer is halted.
  EXPECT_EQ(Slot(1).ThreadFile.get(), "<html>hello</html>");
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
  EXPECT_EQ(Slot(1).ThreadUrl.get(), "");
  EXPECT_EQ(Slot(1).ThreadByte.load(), 0);
  EXPECT_EQ(Slot(1).ThreadByteSec.load(), 0);
  EXPECT_EQ(net.OpenHandles(), 0u);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(Fetch, AServerWithAPortIsAskedOnThatPort) {
  net.SetResponse("http://127.0.0.1:8080/a.htm", FakeInternet::Page("<p>a</p>"));
  RunHere("http://127.0.0.1:8080/a.htm");
  const auto transfers = net.Transfers();
  ASSERT_EQ(transfers.size(), 1u);
  // The layer takes the port from the server name.
  EXPECT_EQ(transfers[0].server, "127.0.0.1:8080");
  EXPECT_EQ(Registered(), std::vector<std::string>{"http://127.0.0.1:8080/a.htm"});
}

TEST_F(Fetch, AStatusChangedFromStartBeforeTheRunReadsNothing) {
  net.SetResponse("http://srv/a.htm", FakeInternet::Page("<p>a</p>"));
  Slot(1).ThreadUrl.set("http://srv/a.htm");
  // This is what a stop does when it arrives between the preparation of a slot and the start of
  // its worker.
  Slot(1).ThreadStatus.set(kThreadExit);

  EXPECT_EQ(module.Slots.MainThreadFunction(Slot(1)), 0xFFFFFFFFu);

  EXPECT_TRUE(net.Transfers().empty());
  // Even a run that reads nothing tidies up: it sets kThreadEnd and empties the URL, so the slot
  // can be used again.
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
  EXPECT_EQ(Slot(1).ThreadUrl.get(), "");
  EXPECT_TRUE(Registered().empty());
}

TEST_F(Fetch, ALimitOfZeroOrLessBecomesOneHundredThousandBytes) {
  for (const double limit : {0.0, -5.0}) {
    for (const std::size_t size : {100000u, 100001u}) {
      // The name is the same for both limits. A .gif is not registered after its run, so loading
      // it a second time meets the same conditions.
      const std::string url = "http://srv/f" + std::to_string(size) + ".gif";
      net.SetResponse(url, FakeInternet::Page(std::string(size, 'x')));
      Slot(1).ThreadMaxByteFile = limit;
      RunHere(url);
      // The replacement is written back to the slot and not just used for this run.
      EXPECT_DOUBLE_EQ(Slot(1).ThreadMaxByteFile.load(), 100000.0);
      const auto transfers = net.Transfers();
      // The limit itself is still allowed: 100000 bytes are read in full, while 100001 are refused
      // by their stated length before the first read.
      EXPECT_EQ(transfers.back().bytes_read, size == 100000u ? size : 0u)
          << "limit " << limit << " size " << size;
    }
  }
}

// One case for ReadUrl. total and kept differ when the read runs into the limit, because the last
// chunk is counted but not stored.
struct LimitRow {
  const char* name;
  std::size_t body;
  bool with_length;
  double limit;
  double total;        // ReadUrl's result
  const char* status;  // after ReadUrl
  std::size_t kept;    // bytes of ThreadFile
};

TEST_F(Fetch, ReadUrlKeepsToTheSizeLimit) {
  // Reads come in chunks of 4096 bytes and stop at the chunk whose total reaches the limit. 20000
  // bytes without a length give 4096, 8192, 12288: the third passes 10000, so 12288 are counted
  // and 8192 kept. A length equal to the limit ends the same way: the last 1808 bytes bring the
  // total to 10000 and are not kept. With 5000 bytes the limit is not reached and both chunks,
  // 4096 + 904, are kept.
  const LimitRow rows[] = {
      {"length above the limit", 10001, true, 10000, 0, kThreadError, 0},
      {"length equal to the limit", 10000, true, 10000, 10000, kThreadExecuting, 8192},
      {"length below the limit", 5000, true, 10000, 5000, kThreadExecuting, 5000},
      {"no length, more than the limit", 20000, false, 10000, 12288, kThreadExecuting, 8192},
      {"no length, less than the limit", 5000, false, 10000, 5000, kThreadExecuting, 5000},
      {"no length, exactly chunks", 8192, false, 8192, 8192, kThreadExecuting, 4096},
      {"empty body", 0, true, 10000, 0, kThreadExecuting, 0},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string url = "http://srv/limit" + std::to_string(n++) + ".htm";
    net.SetResponse(url, FakeInternet::Page(std::string(row.body, 'y'), row.with_length));
    // Cleared by hand, since Read goes around MainThreadFunction; the check below needs the bytes
    // of this read alone.
    Slot(1).ThreadByte = 0;
    EXPECT_DOUBLE_EQ(Read(url, row.limit), row.total) << row.name;
    EXPECT_EQ(Slot(1).ThreadStatus.get(), row.status) << row.name;
    EXPECT_EQ(Slot(1).ThreadFile.get().size(), row.kept) << row.name;
    // The chunk that reaches the limit counts in the bytes read.
    EXPECT_EQ(Slot(1).ThreadByte.load(), static_cast<std::int32_t>(row.total)) << row.name;
    // The std::string makes this a comparison of the texts, not of two pointers.
    if (std::string(row.status) == kThreadError) {
      // The stated length decides before any data is fetched, so a page that is too large costs
      // one request and no reads.
      EXPECT_EQ(net.Reads(url), 0u) << row.name;
    }
  }
  EXPECT_EQ(net.OpenHandles(), 0u);
}

TEST_F(Fetch, APageAboveTheLimitIsNotRegistered) {
  Slot(1).ThreadMaxByteFile = 1000;
  net.SetResponse("http://srv/big.htm", FakeInternet::Page(std::string(1001, 'z')));
  RunHere("http://srv/big.htm");
  EXPECT_TRUE(Registered().empty());
  EXPECT_EQ(net.Reads("http://srv/big.htm"), 0u);
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
}

TEST_F(Fetch, AnImageIsReadButNotRegisteredNorSearched) {
  net.SetResponse("http://srv/a.gif", FakeInternet::Page("GIF89a SRC=\"b.gif\""));
  net.SetResponse("http://srv/b.gif", FakeInternet::Page("GIF89a"));
  // The body holds what looks like a reference to b.gif, and b.gif has an answer ready. If the
  // bytes of an image were searched as text, a second request would show it.
  RunHere("http://srv/a.gif");
  EXPECT_EQ(net.Transfers().size(), 1u);
  EXPECT_EQ(net.Transfers()[0].bytes_read, 18u);
  EXPECT_EQ(net.Requests("http://srv/b.gif"), 0u);
  EXPECT_TRUE(Registered().empty());
  // The bytes of a file that is not text are counted but not kept, so there is nothing to search
  // for references.
  EXPECT_EQ(Slot(1).ThreadFile.get(), "");
}

TEST_F(Fetch, AnEmptyPageIsNotRegistered) {
  net.SetResponse("http://srv/empty.htm", FakeInternet::Page(""));
  // The second argument leaves out the length, so this page is found empty by reading it, while
  // the first one already says so in its header.
  net.SetResponse("http://srv/nolength.htm", FakeInternet::Page("", false));
  RunHere("http://srv/empty.htm");
  RunHere("http://srv/nolength.htm");
  EXPECT_EQ(net.Requests("http://srv/empty.htm"), 1u);
  EXPECT_EQ(net.Requests("http://srv/nolength.htm"), 1u);
  EXPECT_TRUE(Registered().empty());
}

TEST_F(Fetch, AnEmptyHostMakesNoConnection) {
  // Nothing stands between the second and the third slash, so the host is empty.
  EXPECT_DOUBLE_EQ(Read("http:///a.htm", 1000), 0);
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadError);
  RunHere("http:///a.htm");
  // ReadUrl leaves kThreadError, but the run around it ends with kThreadEnd. To see the error, a
  // test has to call Read.
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
  for (const auto& call : net.Calls()) EXPECT_NE(call.name, "InternetConnect");
  EXPECT_TRUE(Registered().empty());
}

TEST_F(Fetch, AFailedTransferShowsErrorClosesItsHandlesAndRegistersNothing) {
  // The four steps of a transfer in their order, so each case fails one step later than the one
  // before.
  const FakeInternet::Failure failures[] = {FakeInternet::Failure::kConnect, FakeInternet::Failure::kOpen,
                                            FakeInternet::Failure::kSend, FakeInternet::Failure::kRead};
  int n = 0;
  for (const auto failure : failures) {
    // Each case gets its own host, so its answer is not mixed up with that of another. n has
    // already moved on when it is printed: the first case reports 1.
    const std::string url = "http://srv" + std::to_string(n++) + "/a.htm";
    auto response = FakeInternet::Page("<p>text</p>");
    response.fail = failure;
    response.fail_read_at = 4;
    // Two-byte chunks let the kRead case break in the middle of the body. The result is 0 all the
    // same: a partial total is not returned.
    response.max_chunk = 2;
    net.SetResponse(url, response);
    EXPECT_DOUBLE_EQ(Read(url, 1000), 0) << n;
    EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadError) << n;
    RunHere(url);
    EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd) << n;
  }
  EXPECT_TRUE(Registered().empty());
  EXPECT_EQ(net.OpenHandles(), 0u);
  // A handle never opened is closed as 0, after the connection.
  for (const auto& transfer : net.Transfers()) {
    // Picks the transfers that connected but got no request handle.
    if (transfer.connection != 0 && transfer.request == 0) {
      const auto closed = net.ClosedHandles();
      // Must be an ASSERT, because the next line uses this position as an index.
      ASSERT_LT(static_cast<std::size_t>(transfer.connection_closed_at + 1), closed.size());
      EXPECT_EQ(closed[static_cast<std::size_t>(transfer.connection_closed_at + 1)], 0);
    }
  }
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(Fetch, WhileFrozenAWorkerSendsThenWaitsAndAStopEndsIt) {
  net.SetResponse("http://srv/a.htm", FakeInternet::Page("<p>frozen</p>"));
  module.Frozen = true;
  Run("http://srv/a.htm");
  ASSERT_TRUE(net.WaitForSends("http://srv/a.htm", 1, kPatience));
  // Give a worker that ignored Freeze time to read.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(net.Reads("http://srv/a.htm"), 0u);
  EXPECT_TRUE(module.Slots.CheckBusyIEThread(1));
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadExecuting);
  // The connection and the request: both stay open for as long as the freeze lasts.
  EXPECT_EQ(net.OpenHandles(), 2u);  // the connection is held open

  // Frozen stays true, so it is the stop alone that ends the wait.
  module.Slots.StopIEThread(1);

  ASSERT_TRUE(WaitAllIdle());
  EXPECT_EQ(net.Reads("http://srv/a.htm"), 0u);
  EXPECT_TRUE(Registered().empty());
  EXPECT_EQ(net.OpenHandles(), 0u);
}

TEST_F(Fetch, AfterFreezeTheTransferGoesOn) {
  net.SetResponse("http://srv/a.htm", FakeInternet::Page("<p>thawed</p>"));
  module.Frozen = true;
  Run("http://srv/a.htm");
  ASSERT_TRUE(net.WaitForSends("http://srv/a.htm", 1, kPatience));
  module.Frozen = false;
  ASSERT_TRUE(WaitAllIdle());
  EXPECT_EQ(Registered(), std::vector<std::string>{"http://srv/a.htm"});
}

TEST_F(Fetch, AStopEndsAStalledReadPromptlyAndKeepsWhatWasRead) {
  auto response = FakeInternet::Page(std::string(10000, 'q'));
  // Halts the transfer after the first chunk of 4096 bytes, so the stop meets a read that would
  // otherwise not return.
  response.pause_at = {4096};
  net.SetResponse("http://srv/a.gif", response);
  Run("http://srv/a.gif");
  ASSERT_TRUE(net.WaitForHalted("http://srv/a.gif", kPatience));
  EXPECT_EQ(Slot(1).ThreadByte.load(), 4096);

  module.Slots.StopIEThread(1);

  ASSERT_TRUE(WaitAllIdle());
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
  // The transfer is not released, so these 4096 bytes are those read before the stop.
  EXPECT_EQ(net.Transfers()[0].bytes_read, 4096u);
  EXPECT_EQ(net.OpenHandles(), 0u);
}

// A page whose references test every rule of the reference loop.
class References : public Fetch {
 protected:
  References() {
    net.SetResponse(
        "http://srv/d/page.htm",
        FakeInternet::Page("<img src=\"pic.gif\"><img SRC=\"../index.htm\"><img src=\"x.png\">"
                           "<img src=\"reg.gif\"><img src=\"queued.gif\"><img src=\"\">"
                           "<img src=\"PIC.gif\"><APPLET CODE=\"App.class\"><frame src=\"/f.htm\">"));
    for (const char* url :
         {"http://srv/d/pic.gif", "http://srv/index.htm", "http://srv/d/App.class", "http://srv/f.htm",
          "http://srv/d/x.png", "http://srv/d/reg.gif", "http://srv/d/queued.gif"}) {
      // The URLs that must be skipped get an answer too, so a wrong request would succeed and show
      // up in the lists and not end the loop as a failure.
      net.SetResponse(url, FakeInternet::Page("data"));
    }
    // Registered before any run, which puts reg.gif at the head of each expected list below.
    module.Register.InsertCache("http://srv/d/reg.gif", true);
    module.Queue.InsertLink("http://srv/d/queued.gif", "http://srv/other.htm");
  }
};

TEST_F(References, TheCacheableReferencesOfAPageAreLoadedAndRegistered) {
  RunHere("http://srv/d/page.htm", "http://srv/index.htm");

  // The references follow their kind first and their place second: f.htm comes before App.class
  // although it stands after it in the page, because the SRC references are taken before the CODE
  // ones.
  EXPECT_EQ(net.RequestedUrls(),
            (std::vector<std::string>{"http://srv/d/page.htm", "http://srv/d/pic.gif", "http://srv/index.htm",
                                      "http://srv/f.htm", "http://srv/d/App.class"}));
  // The slot's own page is read but not registered.
  EXPECT_EQ(Registered(),
            (std::vector<std::string>{"http://srv/d/reg.gif", "http://srv/d/page.htm", "http://srv/d/pic.gif",
                                      "http://srv/f.htm", "http://srv/d/App.class"}));
  EXPECT_EQ(net.OpenHandles(), 0u);
}

TEST_F(References, WithoutLoadPageContentsOnlyThePageIsLoaded) {
  module.Settings.LoadPageContents = false;
  RunHere("http://srv/d/page.htm", "http://srv/index.htm");
  EXPECT_EQ(net.RequestedUrls(), std::vector<std::string>{"http://srv/d/page.htm"});
  EXPECT_EQ(Registered(), (std::vector<std::string>{"http://srv/d/reg.gif", "http://srv/d/page.htm"}));
}

TEST_F(References, ThePageOfTheLinkItselfIsNotRegistered) {
  module.Settings.LoadPageContents = false;
  // Link and page are the same URL here. The page is read, but it is the slot's own page, so the
  // register keeps just the entry made by the fixture.
  RunHere("http://srv/d/page.htm", "http://srv/d/page.htm");
  EXPECT_EQ(net.Requests("http://srv/d/page.htm"), 1u);
  EXPECT_EQ(Registered(), std::vector<std::string>{"http://srv/d/reg.gif"});
}

TEST_F(References, AfterAFailedReferenceTheLaterOnesAreSkipped) {
  auto failing = FakeInternet::Page("data");
  // pic.gif is the first reference, so its failure leaves the largest possible rest to be skipped.
  failing.fail = FakeInternet::Failure::kSend;
  net.SetResponse("http://srv/d/pic.gif", failing);
  RunHere("http://srv/d/page.htm", "http://srv/index.htm");
  EXPECT_EQ(net.RequestedUrls(), (std::vector<std::string>{"http://srv/d/page.htm", "http://srv/d/pic.gif"}));
  // The page is registered before its references are loaded, so their failure does not take it
  // back.
  EXPECT_EQ(Registered(), (std::vector<std::string>{"http://srv/d/reg.gif", "http://srv/d/page.htm"}));
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
}

TEST_F(References, AfterAStopTheLaterReferencesAreSkipped) {
  auto halting = FakeInternet::Page("data");
  halting.stall_send = true;
  net.SetResponse("http://srv/d/pic.gif", halting);
  Run("http://srv/d/page.htm", "http://srv/index.htm");
  // Waiting for the halt puts the stop inside the first reference: the page is done by then and
  // the later references have not begun.
  ASSERT_TRUE(net.WaitForHalted("http://srv/d/pic.gif", kPatience));
  module.Slots.StopIEThread(1);
  ASSERT_TRUE(WaitAllIdle());
  EXPECT_EQ(net.RequestedUrls(), (std::vector<std::string>{"http://srv/d/page.htm", "http://srv/d/pic.gif"}));
  EXPECT_EQ(Registered(), (std::vector<std::string>{"http://srv/d/reg.gif", "http://srv/d/page.htm"}));
}

TEST_F(Fetch, TheRateSpansMidnightAsTheDifferenceOfTheTwoReadings) {
  // 5 x 86398 bytes read 86398 seconds after the start: 5 bytes a second.
  std::atomic<int> calls{0};
  // The first reading is the start time and each later one is 1.0. The elapsed time is the plain
  // distance between them, |1 - 86399| = 86398, and not the two seconds that passed over midnight.
  // The counter is atomic because the worker calls the clock while the test runs on.
  module.SecondsSinceMidnight = [&] { return calls++ == 0 ? 86399.0 : 1.0; };
  auto response = FakeInternet::Page(std::string(500000, 'r'));
  // Halts at 431990 bytes, so the counters can be read before the end of the run clears them.
  response.pause_at = {5 * 86398};
  net.SetResponse("http://srv/big.gif", response);
  // Raised well above 500000 bytes, or the length might be refused before any read.
  Slot(1).ThreadMaxByteFile = 1e7;
  Run("http://srv/big.gif");
  ASSERT_TRUE(net.WaitForHalted("http://srv/big.gif", kPatience));
  EXPECT_EQ(Slot(1).ThreadSecStart.load(), 86399);
  EXPECT_EQ(Slot(1).ThreadByte.load(), 5 * 86398);
  EXPECT_EQ(Slot(1).ThreadByteSec.load(), 5);
  net.ReleaseAll();
  ASSERT_TRUE(WaitAllIdle());
}

TEST_F(Fetch, TheRateKeepsItsValueWhileNoTimeHasPassed) {
  std::atomic<double> now{100.0};
  module.SecondsSinceMidnight = [&] { return now.load(); };
  auto response = FakeInternet::Page(std::string(30000, 'r'));
  response.pause_at = {8192, 16384, 20480};
  net.SetResponse("http://srv/a.gif", response);
  Run("http://srv/a.gif");
  ASSERT_TRUE(net.WaitForHalted("http://srv/a.gif", kPatience));
  EXPECT_EQ(Slot(1).ThreadByte.load(), 8192);
  // The clock still shows the start time. Dividing by zero seconds is avoided by leaving the rate
  // as it was, here 0.
  EXPECT_EQ(Slot(1).ThreadByteSec.load(), 0);

  now = 102.0;  // two seconds: 12288 / 2
  net.Release("http://srv/a.gif");
  // Both conditions are needed, since the halt alone could still be the one just released. The
  // empty duration makes WaitForHalted a mere look, and WaitUntil does the waiting.
  ASSERT_TRUE(WaitUntil(
      [&] { return Slot(1).ThreadByte.load() == 16384 && net.WaitForHalted("http://srv/a.gif", {}); }));
  // The rate is worked out again at each chunk: 12288 / 2 = 6144 at the first one after the
  // release, then 16384 / 2 = 8192 where the transfer halts.
  EXPECT_EQ(Slot(1).ThreadByteSec.load(), 8192);

  now = 100.0;  // no time since the start again: the rate stays
  net.Release("http://srv/a.gif");
  ASSERT_TRUE(WaitUntil(
      [&] { return Slot(1).ThreadByte.load() == 20480 && net.WaitForHalted("http://srv/a.gif", {}); }));
  EXPECT_EQ(Slot(1).ThreadByteSec.load(), 8192);
  net.ReleaseAll();
  ASSERT_TRUE(WaitAllIdle());
}

TEST_F(Fetch, TheRateRoundsHalvesToEven) {
  // Bytes read two seconds after the start: 5 / 2 and 7 / 2 fall on halves.
  for (const auto& [bytes, rate] : std::vector<std::pair<std::size_t, int>>{{5, 2}, {7, 4}, {9, 4}}) {
    // A new counter for each row, so that its first reading is again the start time.
    std::atomic<int> calls{0};
    module.SecondsSinceMidnight = [&] { return calls++ == 0 ? 100.0 : 102.0; };
    auto response = FakeInternet::Page(std::string(bytes, 'h'));
    // Halts once the whole body has been counted, but before the end of the run clears the rate.
    response.pause_at = {bytes};
    net.SetResponse("http://srv/h.gif", response);
    Run("http://srv/h.gif");
    ASSERT_TRUE(net.WaitForHalted("http://srv/h.gif", kPatience));
    EXPECT_EQ(Slot(1).ThreadByte.load(), static_cast<std::int32_t>(bytes));
    // 2.5 gives 2, 3.5 gives 4 and 4.5 gives 4. Rounding halves up would give 3, 4 and 5, so the
    // first and last rows tell the two apart.
    EXPECT_EQ(Slot(1).ThreadByteSec.load(), rate) << bytes;
    net.Release("http://srv/h.gif");
    // The clock holds calls by reference, so the run must be over before this pass of the loop
    // destroys it.
    ASSERT_TRUE(WaitAllIdle());
  }
}

TEST_F(Fetch, TheStartTimeRoundsHalvesToEven) {
  for (const auto& [clock, start] :
       std::vector<std::pair<double, int>>{{10.5, 10}, {11.5, 12}, {11.49, 11}}) {
    // The value is copied into the lambda by name, since a structured binding cannot be captured
    // directly before C++20.
    module.SecondsSinceMidnight = [clock = clock] { return clock; };
    auto response = FakeInternet::Page("<p>x</p>");
    // The start time is taken before the send, so a stalled send holds the run at a point where it
    // can be read.
    response.stall_send = true;
    net.SetResponse("http://srv/t.htm", response);
    Run("http://srv/t.htm");
    ASSERT_TRUE(net.WaitForHalted("http://srv/t.htm", kPatience));
    EXPECT_EQ(Slot(1).ThreadSecStart.load(), start) << clock;
    module.Slots.StopIEThread(1);
    ASSERT_TRUE(WaitAllIdle());
  }
}

TEST_F(Fetch, AFaultInTheRunEmptiesTheSlotsLinkAndShowsTheBox) {
  // The clock fails at its first reading, the start time, which is taken outside ReadUrl; hence
  // the box below names ThreadFunction.
  module.SecondsSinceMidnight = []() -> double { throw std::runtime_error("clock broke"); };
  net.SetResponse("http://srv/a.htm", FakeInternet::Page("<p>a</p>"));
  module.Queue.InsertLink("http://srv/a.htm", "http://srv/");
  module.OnCacheChanged();
  ASSERT_TRUE(WaitAllIdle());

  // Unlike a failed transfer, a fault in the run itself leaves kThreadError standing after the
  // worker has gone.
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadError);
  EXPECT_EQ(Slot(1).ThreadUrl.get(), "");
  {
    std::lock_guard lock(module.Critical);
    EXPECT_EQ(module.Slots.SlotUrlOf(1), "");
    EXPECT_EQ(module.Slots.SlotPageOf(1), "");
  }
  EXPECT_EQ(errors.Texts(), std::vector<std::string>{"Error 'clock broke' in ThreadFunction function"});
  // Its queue entry stays "Load" until the watch pass removes the page's links.
  module.OnCacheChanged();
  // Slot 1 is idle again, but its link is empty, so this pass does not retire the entry as it
  // would after a run that ended normally.
  EXPECT_EQ(StateOf("http://srv/a.htm"), "Load");
}

TEST_F(Fetch, AFaultInReadUrlClosesTheHandlesAndShowsTheBox) {
  std::atomic<int> calls{0};
  module.SecondsSinceMidnight = [&]() -> double {
    // The first reading succeeds, so the fault arises inside ReadUrl. That is caught there, and
    // the run around it still ends with kThreadEnd.
    if (calls++ > 0) throw std::runtime_error("clock broke");
    return 10.0;
  };
  net.SetResponse("http://srv/a.htm", FakeInternet::Page("<p>a</p>"));
  RunHere("http://srv/a.htm");
  EXPECT_EQ(errors.Texts(), std::vector<std::string>{"Error 'clock broke' in ReadUrl function"});
  EXPECT_EQ(net.OpenHandles(), 0u);
  EXPECT_TRUE(Registered().empty());
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
}

// Shows each box only after checking, from another thread, that the engine
// lock is free: a box may wait for the user.
class LockCheckingSink final : public ErrorSink {
 public:
  explicit LockCheckingSink(CriticalSection& critical) : critical_(critical) {}
  void ShowError(const std::string& text) override {
    // std::launch::async forces a real thread. A deferred task would not run by itself, and
    // wait_for would then report the lock as held.
    auto taken = std::async(std::launch::async, [&] {
      std::lock_guard lock(critical_);
      return true;
    });
    // A lock that cannot be taken within five seconds counts as held.
    const bool free = taken.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    std::lock_guard lock(mutex_);
    texts_.push_back((free ? "free: " : "HELD: ") + text);
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  CriticalSection& critical_;
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

TEST_F(Fetch, AWrappedProceduresBoxIsShownAfterTheLockIsLeft) {
  LockCheckingSink sink(module.Critical);
  module.Errors = &sink;
  // 21 lies above the last slot, so the lookup fails. The wrapper shows the box and returns an
  // empty text; the error does not reach the caller.
  EXPECT_EQ(Slot(1).GetPageBrowserThread(21), "");
  EXPECT_EQ(sink.Texts(),
            std::vector<std::string>{"free: Error 'Subscript out of range' in GetPageBrowser function"});
  // sink is local and goes before the fixture does, so the module must not keep pointing to it.
  module.Errors = &errors;
}

TEST_F(Fetch, TheWrappersPassTheirProceduresResults) {
  module.Slots.AssignSlot(3, "http://srv/a.gif", "http://srv/p.htm");
  ThreadClass& slot = Slot(1);
  // Slot 1 asks for the page of slot 3: the argument picks the slot, not the object the wrapper is
  // called on.
  EXPECT_EQ(slot.GetPageBrowserThread(3), "http://srv/p.htm");
  // The host part keeps its scheme and its closing slash, and the file part has no leading one, so
  // the two join to the full URL again.
  EXPECT_EQ(slot.GetUrlHostNameThread("http://srv/a/b.htm"), "http://srv/");
  EXPECT_EQ(slot.GetUrlFileNameThread("http://srv/a/b.htm"), "a/b.htm");
  // Both parts bring a slash, and the result has just one.
  EXPECT_EQ(slot.CheckUrlFileNameThread("http://srv/", "/a.gif"), "http://srv/a.gif");
  EXPECT_EQ(slot.CombineUrlThread("http://srv/a/b/page.htm", "../pic.gif"), "http://srv/a/pic.gif");
  EXPECT_TRUE(slot.IsTextFileThread("http://srv/a.htm"));
  EXPECT_FALSE(slot.IsTextFileThread("http://srv/a.gif"));
  EXPECT_TRUE(slot.CheckUrlCacheableThread("http://srv/a.gif"));
  EXPECT_EQ(slot.InsertCacheThread("http://srv/a.gif", true), 0);
  EXPECT_EQ(slot.InsertCacheThread("http://srv/b.gif", true), 1);
  EXPECT_EQ(slot.InsertCacheThread("http://srv/a.gif", true), -1);
  // The same URL was cacheable four lines earlier. Having been registered since then, it no longer
  // needs loading.
  EXPECT_FALSE(slot.CheckUrlCacheableThread("http://srv/a.gif"));
  ReferenceList list;
  // The key is in capitals and the text is not, so the search ignores case.
  EXPECT_TRUE(slot.ParseHTMLThread("<img src=\"a.gif\">", "SRC=\"", list));
  EXPECT_EQ(list.values(), std::vector<std::string>{"a.gif"});
  module.Settings.LoadPageContents = true;
  EXPECT_EQ(slot.GetSettingsThread("LoadPageContents"), 1);
  module.Settings.LoadPageContents = false;
  EXPECT_EQ(slot.GetSettingsThread("LoadPageContents"), 0);
  module.Settings.LoadPageContents = true;
  EXPECT_EQ(slot.GetSettingsThread("SaveFilesIntoCache"), 0);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(Fetch, GetHttpInfoTrimsTheHeaderValue) {
  auto response = FakeInternet::Page("abc");
  response.content_length = "  3  ";
  net.SetResponse("http://srv/a.gif", response);
  const auto connection = net.InternetConnect(module.InternetHandle, "srv", 80, INTERNET_SERVICE_HTTP);
  const auto request = net.HttpOpenRequest(connection, "GET", "a.gif", "*/*");
  ASSERT_TRUE(net.HttpSendRequest(request));
  // Filled beforehand to show that the call replaces the text; the failing query below leaves it
  // empty, not at "3".
  std::string value = "old";
  EXPECT_TRUE(Slot(1).GetHttpInfo(request, value, HTTP_QUERY_CONTENT_LENGTH));
  EXPECT_EQ(value, "3");
  EXPECT_FALSE(Slot(1).GetHttpInfo(request, value, 77));
  EXPECT_EQ(value, "");
  // These handles were opened by the test and not by ReadUrl, so the test has to close them.
  net.InternetCloseHandle(connection);
  net.InternetCloseHandle(request);
}

TEST_F(Fetch, ShutdownClosesTheHandleAndCleansTheRegister) {
  // Unchecked, so that cleaning the register also asks for the removal of the cached file; if
  // checked, DeletedUrls would stay empty.
  module.Settings.SaveFilesIntoCache = false;
  net.SetResponse("http://srv/a.htm", FakeInternet::Page("<p>a</p>"));
  RunHere("http://srv/a.htm");
  // Read before the shutdown, so the check below does not depend on what the module keeps in this
  // field afterwards.
  const auto handle = module.InternetHandle;
  module.ShutdownEngine();
  EXPECT_EQ(net.DeletedUrls(), std::vector<std::string>{"http://srv/a.htm"});
  EXPECT_TRUE(Registered().empty());
  const auto closed = net.ClosedHandles();
  EXPECT_NE(std::find(closed.begin(), closed.end(), handle), closed.end());
}

TEST_F(Fetch, ShutdownDoesNotWaitForABusyWorkerButTellsItToStop) {
  auto stalled = FakeInternet::Page("<p>s</p>");
  stalled.stall_send = true;
  net.SetResponse("http://srv/s.htm", stalled);
  Run("http://srv/s.htm");
  ASSERT_TRUE(net.WaitForHalted("http://srv/s.htm", kPatience));

  module.ShutdownEngine();

  // The stop reaches the stalled send: the run ends though nothing released it.
  ASSERT_TRUE(WaitAllIdle());
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
  EXPECT_TRUE(Registered().empty());
}

}  // namespace
}  // namespace velonix::testing

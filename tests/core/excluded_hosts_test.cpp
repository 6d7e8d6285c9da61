// The store's settings as the core reads them (the limit, the list of hosts
// kept out) and the hosts kept out of prefetching: never queued, never loaded
// as a page's part, and dropped from the queue when kept out after queuing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "settings/setting_keys.h"
#include "settings/store_settings.h"
#include "tests/core/engine_fixture.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;

TEST(StoreSettings, TheLimitIsAWholeNumberOfMiBInItsRange) {
  struct Row {
    const char* text;
    int mib;
    bool problem;
  };
  // A number outside 16 to 1048576 is moved to the nearer end, so 8 gives 16, while text that is
  // no whole number gives the default 1024. Both set a problem. The twenty-digit row is too big
  // for 64 bits, yet must count as too large and not as unreadable.
  const Row rows[] = {
      {"1024", 1024, false},
      {" 64 ", 64, false},
      {"16", 16, false},
      {"1048576", 1048576, false},
      {"8", 16, true},
      {"-5", 16, true},
      {"2000000", 1048576, true},
      {"99999999999999999999", 1048576, true},
      {"", 1024, true},
      {"lots", 1024, true},
      {"1.5", 1024, true},
      {"512MB", 1024, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const StoreLimitReading reading = ReadStoreLimit(row.text);
    EXPECT_EQ(reading.mib, row.mib);
    EXPECT_EQ(!reading.problem.empty(), row.problem) << reading.problem;
    if (row.problem) {
      // The problem text has to name the value used instead, for example 16 when the setting says
      // 8.
      EXPECT_NE(reading.problem.find(std::to_string(row.mib)), std::string::npos);
    }
  }
  EXPECT_EQ(StoreLimitBytes(kDefaultStoreLimitMiB), std::uint64_t{1} << 30);
}

TEST(StoreSettings, AHostListKeepsHostsAndNamesWhatIsNone) {
  struct Row {
    const char* text;
    std::vector<std::string> hosts;
    const char* named;  // in the problem; "" for none
  };
  // Commas, semicolons, blanks and line breaks all separate entries. Hosts are lower-cased, lose a
  // leading "*." or "." and a final dot, and are kept once, in order of first appearance:
  // "*.ads.test .cdn.test  ads.test." gives two hosts from three entries. An entry with a scheme,
  // port or path is left out and named, without costing the valid ones beside it.
  const Row rows[] = {
      {"", {}, ""},
      {"ads.example.com", {"ads.example.com"}, ""},
      {"Ads.Example.COM, tracker.test\nlocalhost", {"ads.example.com", "tracker.test", "localhost"}, ""},
      {"*.ads.test .cdn.test  ads.test.", {"ads.test", "cdn.test"}, ""},
      {"192.0.2.7 [2001:db8::1]", {"192.0.2.7", "[2001:db8::1]"}, ""},
      {"a.test,,a.test;A.TEST", {"a.test"}, ""},
      {"http://ads.test/, ok.test", {"ok.test"}, "\"http://ads.test/\""},
      {"ads.test:8080 x/y", {}, "\"ads.test:8080\", \"x/y\" are"},
      {"bad..name", {}, "bad..name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const HostListReading reading = ParseHostList(row.text);
    EXPECT_EQ(reading.hosts, row.hosts);
    // An empty string is found in every text, so rows without a problem need an exact comparison.
    if (*row.named == '\0') {
      EXPECT_EQ(reading.problem, "");
    } else {
      EXPECT_NE(reading.problem.find(row.named), std::string::npos) << reading.problem;
    }
  }
  EXPECT_EQ(HostListText({"a.test", "b.test"}), "a.test, b.test");
  // What the list is written out as must read back to the same hosts.
  EXPECT_EQ(ParseHostList(HostListText({"a.test", "b.test"})).hosts,
            (std::vector<std::string>{"a.test", "b.test"}));
}

TEST(StoreSettings, AListedHostTakesItsSubdomainsAlongAndNothingElse) {
  const std::vector<std::string> hosts = {"ads.test", "192.0.2.7", "[2001:db8::1]"};
  struct Row {
    const char* url;
    bool kept_out;
  };
  // A name matches whole or after a dot, so cdn.ads.test is kept out and badads.test is not. Case,
  // port, user part and final dot make no difference, and a host inside the query does not count.
  // Addresses match only whole: 10.192.0.2.7 ends in a listed address but is another name.
  const Row rows[] = {
      {"http://ads.test/a.gif", true},
      {"https://ADS.test:8443/x.htm", true},
      {"http://cdn.ads.test/x.js", true},
      {"http://user:pw@ads.test./a.htm", true},
      {"http://badads.test/a.gif", false},
      {"http://ads.test.example/a.gif", false},
      {"http://srv/?go=http://ads.test/", false},
      {"http://192.0.2.7:8080/a.htm", true},
      {"http://10.192.0.2.7/a.htm", false},
      {"http://[2001:db8::1]/a.htm", true},
      {"http://[2001:db8::2]/a.htm", false},
      {"no url", false},
  };
  ExcludedHosts excluded;
  excluded.Set(hosts);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(excluded.ExcludesUrl(row.url), row.kept_out);
  }
  // The proxy has the bare host, an IPv6 one without its brackets.
  EXPECT_TRUE(excluded.ExcludesHost("WWW.ads.test"));
  EXPECT_TRUE(excluded.ExcludesHost("2001:db8::1"));
  EXPECT_FALSE(excluded.ExcludesHost("srv"));
  // Set replaces the list instead of adding to it, so an empty one lets everything through again.
  excluded.Set({});
  EXPECT_FALSE(excluded.ExcludesUrl("http://ads.test/a.gif"));
}

using KeptOutLinks = CoreTest;

TEST_F(KeptOutLinks, AreNeverQueued) {
  m.Excluded.Set({"ads.test"});
  browser.AddWindow("http://srv/page.htm", "Page",
                    {"http://ads.test/a.gif", "http://srv/b.gif", "http://cdn.ads.test/c.htm",
                     "http://ads.test.example/d.gif", "https://ads.test/e.htm"});
  m.OnTimerCache();
  // The matcher demands exactly these links in this order: two of the five survive, one of them on
  // a host that merely begins with the listed name.
  EXPECT_THAT(Queue(), ElementsAre("http://srv/b.gif", "http://ads.test.example/d.gif"));
}

// The link's own host decides, not the host of the page it was found on.
TEST_F(KeptOutLinks, APageOnAHostKeptOutStillGivesItsLinksToOthers) {
  m.Excluded.Set({"srv"});
  browser.AddWindow("http://srv/page.htm", "Page", {"http://srv/a.gif", "http://other/b.gif"});
  m.OnTimerCache();
  // Its links to other hosts are still the user's page's links.
  EXPECT_THAT(Queue(), ElementsAre("http://other/b.gif"));
}

class KeptOutFetch : public EngineTest {
 protected:
  KeptOutFetch() {
    // The engine fixture's own list lacks png and css, which the first test below expects to be
    // fetched. The list is replaced before Start so that it is in place once the slots exist.
    module.Types.SetCacheableFile(std::string(kCacheableFileTypesKey.default_text));
    Start(5);
  }
};

TEST_F(KeptOutFetch, APagesPartsFromAHostKeptOutAreNotLoaded) {
  module.Excluded.Set({"ads.test"});
  net.SetResponse("http://srv/page.htm",
                  FakeInternet::Page("<img src=\"http://ads.test/banner.gif\"><img src=\"logo.png\">"
                                     "<script src=\"http://x.ads.test/t.js\"></script>"
                                     "<link rel=stylesheet href=\"site.css\">"));
  net.SetResponse("http://srv/site.css", FakeInternet::Page("body { color: red }"));
  // Runs slot 1 on the test's own thread: page and URL are assigned and the status set to start
  // before the call, and the results can be read as soon as it returns.
  module.Slots.AssignSlot(1, "http://srv/page.htm", "http://srv/index.htm");
  Slot(1).ThreadUrl.set("http://srv/page.htm");
  Slot(1).ThreadStatus.set(kThreadStart);
  module.Slots.MainThreadFunction(Slot(1));
  // The whole request list is compared, so a mere attempt at a kept-out host would fail. The
  // stylesheet comes before the image although the page names it later.
  EXPECT_EQ(net.RequestedUrls(),
            (std::vector<std::string>{"http://srv/page.htm", "http://srv/site.css", "http://srv/logo.png"}));
  for (const std::string& url : Registered()) EXPECT_EQ(url.find("ads.test"), std::string::npos) << url;
}

TEST_F(KeptOutFetch, ALinkQueuedBeforeItsHostWasKeptOutIsDroppedUnloaded) {
  net.SetResponse("http://ads.test/a.htm", FakeInternet::Page("<p>a</p>"));
  net.SetResponse("http://srv/b.htm", FakeInternet::Page("<p>b</p>"));
  module.Queue.InsertLink("http://ads.test/a.htm", "http://srv/");
  module.Queue.InsertLink("http://srv/b.htm", "http://srv/");
  // The host is listed only after both links are in the queue, so a check at queuing time cannot
  // catch the first one; it has to be dropped when the queue is worked off.
  module.Excluded.Set({"ads.test"});
  // This holds only once the queue is empty and the slots are idle, so a kept-out link left
  // waiting would time out here.
  ASSERT_TRUE(RunQueueDry());
  EXPECT_EQ(net.Requests("http://ads.test/a.htm"), 0u);
  EXPECT_EQ(net.Requests("http://srv/b.htm"), 1u);
  EXPECT_EQ(StateOf("http://ads.test/a.htm"), "");
}

}  // namespace
}  // namespace velonix::testing

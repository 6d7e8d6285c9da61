/*
 * Checks the ending lists that decide which addresses may be cached and which are read as text. A
 * comma-separated setting is cut into entries, and an address passes when it ends in one of them.
 * CheckUrlCacheable adds two refusals on top: an address already in the register, and one the
 * queue already holds, waiting or loading.
 */
#include <gmock/gmock.h>

#include "core_fixture.h"
#include "queue_states.h"
#include "settings/setting_keys.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using FileTypes = CoreTest;

TEST_F(FileTypes, StartUpListsHoldTheBuiltInEndings) {
  EXPECT_THAT(m.Types.TextFileTypes, ElementsAre("htm", "html", "shtml", "asp", "hts", "htx"));
  EXPECT_THAT(m.Types.CacheableFileTypes,
              ElementsAre("htm", "html", "shtml", "asp", "hts", "htx", "gif", "jpg", "jpeg", "class", "bmp"));
}

TEST_F(FileTypes, TheBuiltInListTakesWhatTodaysPagesAreMadeOf) {
  // The setting's default text is wider than the start-up list: png is refused with the start-up
  // list, as the worked examples show, and accepted once this text is set.
  m.Types.SetCacheableFile(std::string(kCacheableFileTypesKey.default_text));
  for (const char* url : {"http://srv/a.htm", "http://srv/a.gif", "http://srv/Applet.class",
                          "http://srv/a.png", "http://srv/a.webp", "http://srv/a.avif", "http://srv/a.svg",
                          "http://srv/favicon.ico", "http://srv/site.css", "http://srv/app.js",
                          "http://srv/mod.mjs", "http://srv/f.woff2", "http://srv/f.woff"}) {
    EXPECT_TRUE(m.Types.IsCacheableFile(url)) << url;
  }
  for (const char* url : {"http://srv/clip.mp4", "http://srv/a.tiff", "http://srv/style.php"}) {
    EXPECT_FALSE(m.Types.IsCacheableFile(url)) << url;
  }
  // The text types, read for their references, stay the pages'.
  EXPECT_EQ(kTextFileTypesKey.default_text, "htm,html,shtml,asp,hts,htx");
}

TEST_F(FileTypes, ExecPerserStringSkipsEmptyPiecesAndKeepsTheRestUnchanged) {
  struct Row {
    const char* text;
    std::vector<std::string> entries;
  };
  // Pieces are not trimmed when cut, so " A " keeps its spaces. Trimming is left to the ending
  // test.
  const Row rows[] = {
      {"a,,b", {"a", "b"}}, {"a", {"a"}}, {"", {}}, {",a,", {"a"}}, {" A ,b", {" A ", "b"}}, {",,,", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("text: '") + row.text + "'");
    // The old entry shows that the call replaces the list's content; for ",,," nothing remains and
    // the result is 0.
    std::vector<std::string> list{"old"};
    EXPECT_EQ(m.Types.ExecPerserString(list, row.text, ','), static_cast<long>(row.entries.size()));
    EXPECT_EQ(Used(list), row.entries);
  }
}

TEST_F(FileTypes, EndingTestsOfTheWorkedExamples) {
  struct Row {
    const char* url;
    bool cacheable;
    bool text;
  };
  const Row rows[] = {
      {"http://srv/dir/", true, true},    {"http://srv", false, false},
      {"http://srv/a.htm", true, true},   {"http://srv/a.html", true, true},
      {"http://srv/a.asp", true, true},   {"http://srv/a.htx", true, true},
      {"http://srv/a.shtml", true, true}, {"http://srv/a.gif", true, false},
      {"http://srv/a.jpeg", true, false}, {"http://srv/Applet.class", true, false},
      {"http://srv/a.bmp", true, false},  {"http://srv/a.HTM", false, false},
      {"http://srv/a.png", false, false}, {"http://srv/a.php", false, false},
      {"http://srv/a.txt", false, false}, {"http://srv/cgi?f=a.gif", true, false},
      {"http://srv/cgi", false, false},   {"", false, false},
      {"http://srv/xhtm", true, true},  // a plain suffix test: no dot needed
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("url: '") + row.url + "'");
    EXPECT_EQ(m.Types.IsCacheableFile(row.url), row.cacheable);
    EXPECT_EQ(m.Types.IsTextFile(row.url), row.text);
  }
  EXPECT_THAT(errors.Texts(), IsEmpty());
}

TEST_F(FileTypes, SpacesAroundAnEntryAreIgnoredByTheTest) {
  m.Types.SetCacheableFile(" gif , png");
  EXPECT_TRUE(m.Types.IsCacheableFile("http://srv/a.gif"));
  EXPECT_TRUE(m.Types.IsCacheableFile("http://srv/a.png"));
  EXPECT_FALSE(m.Types.IsCacheableFile("http://srv/a.htm"));
}

TEST_F(FileTypes, AnEntryOfSpacesOnlyMatchesNothing) {
  // Trimmed, it would be an empty ending, which every address ends in.
  m.Types.SetCacheableFile("gif,   ");
  // The blank entry stays in the list and counts towards its size; it is passed over when an
  // address is compared.
  EXPECT_EQ(m.Types.CacheableFileTypes.size(), 2u);
  EXPECT_FALSE(m.Types.IsCacheableFile("http://srv/a.png"));
  EXPECT_FALSE(m.Types.IsCacheableFile(""));
  EXPECT_TRUE(m.Types.IsCacheableFile("http://srv/a.gif"));
}

TEST_F(FileTypes, CheckUrlCacheableRefusesRegisteredAndQueuedUrls) {
  EXPECT_TRUE(m.CheckUrlCacheable("http://srv/a.gif"));
  // Refused for its ending alone: png is not in the start-up list.
  EXPECT_FALSE(m.CheckUrlCacheable("http://srv/a.png"));

  m.Register.InsertCache("http://srv/cached.gif", true);
  EXPECT_FALSE(m.CheckUrlCacheable("http://srv/cached.gif"));

  m.Queue.InsertLink("http://srv/waiting.gif", "http://srv/");
  EXPECT_FALSE(m.CheckUrlCacheable("http://srv/waiting.gif"));
  // InsertLink returns the entry's index, which lets the hand-out below pick this link and leave
  // waiting.gif where it is.
  const long loading = m.Queue.InsertLink("http://srv/loading.gif", "http://srv/");
  HandOutLinks(m.Queue, [&](long i) { return i == loading; });
  EXPECT_FALSE(m.CheckUrlCacheable("http://srv/loading.gif"));

  // A free entry of the queue does not make the empty address queued-and-ok.
  EXPECT_FALSE(m.CheckUrlCacheable(""));
  EXPECT_THAT(errors.Texts(), IsEmpty());
}

}  // namespace
}  // namespace velonix::testing

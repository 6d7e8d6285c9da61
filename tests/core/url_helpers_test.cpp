#include "url/url_helpers.h"

#include <gtest/gtest.h>

#include "platform/error_sink.h"

namespace velonix {
namespace {

struct SplitRow {
  const char* url;
  const char* host;
  const char* file;
};

TEST(UrlHelpers, SplitsUrlsIntoHostAndFileParts) {
  const SplitRow rows[] = {
      {"http://srv/dir/page.htm", "http://srv/", "dir/page.htm"},
      {"http://srv/", "http://srv/", ""},
      {"http://srv", "http://srv/", ""},
      {"http://srv:80/a", "http://srv:80/", "a"},
      {"http://srv/cgi/q.asp?u=http://x/", "http://srv/", "cgi/q.asp?u=http://x/"},
      {"http://srv?q=1", "http://srv?q=1/", ""},
      {"HTTP://srv/x", "HTTP://srv/", "x"},
      {"srv.lan/x.htm", "srv.lan/", "x.htm"},
      {"a.b/c", "a.b/c/", ""},
      {"", "/", ""},
      {"http://", "http:///", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("url: '") + row.url + "'");
    EXPECT_EQ(GetUrlHostName(row.url), row.host);
    EXPECT_EQ(GetUrlFileName(row.url), row.file);
  }
}

TEST(UrlHelpers, TextInFrontOfTheSchemeIsNotPartOfTheHost) {
  EXPECT_EQ(GetUrlHostName("see http://srv/a.htm"), "http://srv/");
}

struct JoinRow {
  const char* base;
  const char* link;
  const char* joined;
};

TEST(UrlHelpers, CheckUrlFileNameJoinsWithExactlyTheSlashesGiven) {
  const JoinRow rows[] = {
      {"http://srv/", "/a.gif", "http://srv/a.gif"},
      {"http://srv/", "a.gif", "http://srv/a.gif"},
      {"http://srv", "/a.gif", "http://srv/a.gif"},
      {"http://srv", "a.gif", "http://srva.gif"},
      {"http://srv/", "http://other/b.gif", "http://other/b.gif"},
      {"", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("base: '") + row.base + "' link: '" + row.link + "'");
    EXPECT_EQ(CheckUrlFileName(row.base, row.link), row.joined);
  }
}

TEST(UrlHelpers, OrdinaryTextReportsNothing) {
  CapturingErrorSink errors;
  GetUrlHostName("", &errors);
  GetUrlFileName("http://srv", &errors);
  CheckUrlFileName("x", "/y", &errors);
  EXPECT_TRUE(errors.Texts().empty());
}

}  // namespace
}  // namespace velonix

/*
 * Covers the two steps that turn a page's text into addresses to load. ParseHTML finds a marker
 * such as SRC=" without regard to case, takes the value up to a delimiter, strips tabs and line
 * breaks and adds it to a ReferenceList, which drops empty values and repeats. CombineUrl then
 * joins such a value to the page's address by plain text rules, not by full URL resolution.
 */
#include "prefetch/html_refs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velonix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct CombineRow {
  const char* page;
  const char* reference;
  const char* result;
};

TEST(CombineUrl, JoinsReferencesToThePageAddress) {
  const CombineRow rows[] = {
      {"http://srv/a/b/page.htm", "pic.gif", "http://srv/a/b/pic.gif"},
      {"http://srv/a/b/page.htm", "./pic.gif", "http://srv/a/b/pic.gif"},
      {"http://srv/a/b/page.htm", "../pic.gif", "http://srv/a/pic.gif"},
      {"http://srv/a/b/page.htm", "../../pic.gif", "http://srv/a/../pic.gif"},
      {"http://srv/a/b/page.htm", ".pic.gif", "http://srv/a/b/pic.gif"},
      {"http://srv/a/b/page.htm", "/img/x.gif", "http://srv/img/x.gif"},
      {"http://srv/a/b/page.htm", "http://other/y.gif", "http://other/y.gif"},
      {"http://srv/a/b/page.htm", "HTTP://other/y.gif", "http://srv/a/b/HTTP://other/y.gif"},
      {"http://srv/a/b/page.htm", "./../x.gif", "http://srv/a/b/../x.gif"},
      {"http://srv/a/b/page.htm", "https://other/z.gif", "http://srv/a/b/https://other/z.gif"},
      {"http://srv/a/b/page.htm", "mailto:me@srv", "http://srv/a/b/mailto:me@srv"},
      {"http://srv/", "x.gif", "http://srv/x.gif"},
      {"http://srv", "x.gif", "http://srv/x.gif"},
      {"http://srv", "../x.gif", "http://srv/x.gif"},
      {"http://srv", "../../x.gif", "http://srv/../x.gif"},
      {"http://srv/dir/", "x.gif", "http://srv/dir/x.gif"},
      {"http://srv/dir/", "../x.gif", "http://srv/x.gif"},
      {"http://srv/dir", "x.gif", "http://srv/x.gif"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("page: ") + row.page + "  reference: " + row.reference);
    EXPECT_EQ(CombineUrl(row.page, row.reference), row.result);
  }
}

TEST(ReverseString, ReversesBytes) {
  EXPECT_EQ(ReverseString("abc/"), "/cba");
  EXPECT_EQ(ReverseString(""), "");
}

TEST(StripChars, RemovesTabsAndLineBreaksOnly) {
  EXPECT_EQ(StripChars("a\tb\nc\vd\fe\rf"), "abcdef");
  // Bytes 8 and 14 lie just outside the stripped range of 9 to 13, and the space is kept too.
  EXPECT_EQ(StripChars(std::string("\x08 x\x0e", 4)), std::string("\x08 x\x0e", 4));
  EXPECT_EQ(StripChars("\r\n\t"), "");
}

TEST(ParseHTML, CollectsSrcAndAppletValuesOfTheWorkedExample) {
  // Four rules meet here: ? and # end a value, a.GIF repeats a.gif when case is ignored, the line
  // break inside c.gif is removed, and src= "d.gif" is missed because a space parts the equals
  // sign from the quote.
  const std::string page =
      "<img src=\"a.gif\"><IMG SRC=\"b.gif?x=1\"><img src=\"a.GIF\"><img Src=\"c\n.gif\">"
      "<img src= \"d.gif\"><img src=\"e.gif#f\"><img src=\"\">"
      "<applet code=\"Foo.class\"></applet><APPLET CODE=\"Bar.class\"></APPLET>";
  ReferenceList list;
  EXPECT_TRUE(ParseHTML(page, "SRC=\"", list));
  // The second call adds to the same list, so applet values follow the SRC values whatever their
  // place in the page.
  EXPECT_TRUE(ParseHTML(page, "APPLET CODE=\"", list));
  EXPECT_THAT(list.values(), ElementsAre("a.gif", "b.gif", "c.gif", "e.gif", "Foo.class", "Bar.class"));
}

TEST(ParseHTML, TextNotLongerThanTheMarkerAddsNothing) {
  ReferenceList list;
  EXPECT_FALSE(ParseHTML("SRC=\"", "SRC=\"", list));
  EXPECT_FALSE(ParseHTML("ab", "SRC=\"", list));
  EXPECT_THAT(list.values(), IsEmpty());
}

TEST(ParseHTML, EdgesOfValues) {
  struct Row {
    const char* text;
    std::vector<std::string> values;
  };
  const Row rows[] = {
      {"no marker in here", {}},
      {"<img src=\"", {}},                          // marker at the very end: empty value
      {"<img src=\"open.gif", {"open.gif"}},        // never closed: runs to the end
      {"src=\"x y.gif\">", {"x y.gif"}},            // spaces stay
      {"src='single.gif' src=bare.gif", {}},        // only the double quote counts
      {"lowsrc=\"low.gif\"", {"low.gif"}},          // any name ending in src
      {"src=\"\t\r\n\" src=\"k.gif\"", {"k.gif"}},  // only line breaks: empty
      {"src=\"a>b.gif\"", {"a"}},                   // ">" ends it
      {"src=\"A.gif\" src=\"a.gif\" src=\"a.GIF\"", {"A.gif"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("text: ") + row.text);
    ReferenceList list;
    // True means the text was longer than the marker, not that a value was found: the first row
    // has no marker and still returns true.
    EXPECT_TRUE(ParseHTML(row.text, "SRC=\"", list));
    EXPECT_EQ(list.values(), row.values);
  }
}

TEST(ParseHTML, OtherDelimitersCanBeGiven) {
  ReferenceList list;
  // The given set replaces the default one, so here a space ends the first value.
  EXPECT_TRUE(ParseHTML("src=\"a b\" src=\"c\"", "SRC=\"", list, " \""));
  EXPECT_THAT(list.values(), ElementsAre("a", "c"));
}

TEST(ParseHTML, AnEmptyDelimiterSetLetsTheValueRunToTheEnd) {
  ReferenceList list;
  // The quote no longer ends the value, but the line break is still stripped.
  EXPECT_TRUE(ParseHTML("<img src=\"a.gif\">\n<p>", "SRC=\"", list, ""));
  EXPECT_THAT(list.values(), ElementsAre("a.gif\"><p>"));
}

TEST(ParseHTML, DelimitersAreFoundWithoutRegardToCase) {
  ReferenceList list;
  EXPECT_TRUE(ParseHTML("src=\"abXcd\" SRC=\"efxgh\"", "SRC=\"", list, "x"));
  EXPECT_THAT(list.values(), ElementsAre("ab", "ef"));
}

TEST(ParseHTML, CaseFoldingIsAsciiOnly) {
  // 0xC9 and 0xE9 are the same letter in Latin-1 but different bytes here.
  ReferenceList list;
  // The list drops values that differ in ASCII case alone, so a size of 2 shows that these bytes
  // were not folded together.
  EXPECT_TRUE(ParseHTML("src=\"\xC9.gif\" src=\"\xE9.gif\"", "SRC=\"", list));
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace velonix

#include "harvest/trim_url_query.h"

#include <gtest/gtest.h>

namespace velonix {
namespace {

TEST(TrimUrlQuery, CutsAtTheFirstQuestionMarkElseAtTheFirstHash) {
  const std::pair<const char*, const char*> rows[] = {
      {"a?b#c", "a"},
      {"a#b?c", "a#b"},
      {"a#b", "a"},
      {"http://srv/a.htm", "http://srv/a.htm"},
      {"", ""},
      {"?x", ""},
      {"http://srv/p.asp?x=1?y", "http://srv/p.asp"},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(std::string("url: ") + in);
    EXPECT_EQ(TrimUrlQuery(in), out);
  }
}

}  // namespace
}  // namespace velonix

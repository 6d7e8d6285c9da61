// The DevTools layer follows the browser's events: with the safety round out
// of the way, opening, navigating, renaming and closing tabs still show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser_fixture.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;

class DevToolsEventsTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    if (IsSkipped()) return;
    auto options = LayerOptions(chromium->Endpoint());
    options.safety_interval = std::chrono::hours(1);
    browser = std::make_unique<devtools::DevToolsBrowser>(options);
  }

  bool Listed(const std::string& url) {
    for (const auto& listed : WindowUrls())
      if (listed == url) return true;
    return false;
  }
};

TEST_F(DevToolsEventsTest, TabsOpenedNavigatedRenamedAndClosedAreSeenFromEventsAlone) {
  origin.Route("/one.html", Html("<title>One</title><a href='1.html'>1</a>"));
  origin.Route("/two.html", Html("<title>Two</title><a href='2.html'>2</a><iframe src='/in.html'></iframe>"));
  origin.Route("/in.html", Html("<a href='in-link.html'>i</a>"));
  const std::string id = chromium->OpenTab(origin.Url("/one.html"));
  auto window = WaitLoaded(origin.Url("/one.html"), "One");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->LocationName(), "One");
  EXPECT_THAT(Links(*window->Document()), ElementsAre(origin.Url("/1.html")));

  chromium->Navigate(id, origin.Url("/two.html"));
  ASSERT_TRUE(Eventually([&] {
    window = LoadedWindow(origin.Url("/two.html"));
    try {
      return window && window->Document()->FramesLength() == 1;
    } catch (const PlatformError&) {
      return false;
    }
  }));
  EXPECT_THAT(Links(*window->Document()), ElementsAre(origin.Url("/2.html")));
  EXPECT_THAT(Links(*window->Document()->FrameDocument(0)), ElementsAre(origin.Url("/in-link.html")));
  EXPECT_FALSE(Listed(origin.Url("/one.html")));

  chromium->Evaluate(id, "document.title = 'Renamed', 1");
  // No event tells of a new title: the list the layer asks for at every round does.
  window = WaitLoaded(origin.Url("/two.html"), "Renamed");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->LocationName(), "Renamed");

  chromium->CloseTab(id);
  EXPECT_TRUE(Eventually([&] { return !Listed(origin.Url("/two.html")); }));
}

}  // namespace
}  // namespace velonix::testing

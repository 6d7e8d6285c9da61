// The image a real browser takes from a srcset, against the one the workers
// load: a page of srcset cases (x and w descriptors, sizes with conditions
// and lengths, <picture> sources by media and type) is opened in headless
// Chromium and Firefox at a pixel ratio of 1 and of 2; the page reports each
// image's currentSrc with its devicePixelRatio and innerWidth, and the
// workers' pick for that screen must be the same URL.
//
// Both take the smallest density at least the ratio, else the largest; the
// first case (1.5x and 3x at a ratio of 2) is where a browser that weighed
// the nearer density would differ.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "prefetch/page_parts.h"
#include "support/chromium.h"
#include "support/firefox.h"
#include "support/origin_server.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;

// Each case has one image whose id is put for "@".
const char* const kCases[] = {
    "<img id=@ srcset=\"g15.png 1.5x, g3.png 3x\">",
    "<img id=@ srcset=\"x1.png 1x, x2.png 2x\">",
    "<img id=@ srcset=\"xs2.png 2x\" src=\"xs1.png\">",
    "<img id=@ srcset=\"a1.png 1x, a3.png 3x\">",
    "<img id=@ srcset=\"r2.png 2x, r1.png 1x, rh.png 0.5x\">",
    "<img id=@ srcset=\"co,1.png 1x, co,2.png 2x\">",
    "<img id=@ srcset=\"bad.png 0w, ok1.png 1x, bad2.png 2x 3x\" src=\"fallback.png\">",
    "<img id=@ srcset=\"w320.png 320w, w640.png 640w, w1280.png 1280w, w2560.png 2560w\">",
    "<img id=@ srcset=\"s200.png 200w, s400.png 400w, s800.png 800w\" sizes=\"200px\">",
    "<img id=@ srcset=\"m400.png 400w, m800.png 800w, m1600.png 1600w\" sizes=\"(min-width: 600px) 400px, "
    "100vw\">",
    "<img id=@ srcset=\"n250.png 250w, n500.png 500w, n1000.png 1000w\" sizes=\"(max-width: 500px) 100px, "
    "50vw\">",
    "<img id=@ srcset=\"c200.png 200w, c400.png 400w, c800.png 800w\" sizes=\"calc(50vw - 100px)\">",
    "<img id=@ srcset=\"e400.png 400w, e800.png 800w\" sizes=\"(min-width: 30em) 25em, 10em\">",
    "<img id=@ srcset=\"mn300.png 300w, mn600.png 600w\" sizes=\"min(300px, 50vw)\">",
    "<picture><source srcset=\"pt.avif\" type=\"image/avif\"><img id=@ src=\"pt.gif\"></picture>",
    "<picture><source srcset=\"pu.xyz\" type=\"image/x-velonix-unknown\"><source srcset=\"pu.webp\" "
    "type=\"image/webp\"><img id=@ src=\"pu.gif\"></picture>",
    "<picture><source media=\"(max-width: 500px)\" srcset=\"pm-small.png\"><source media=\"(min-width: "
    "600px)\" "
    "srcset=\"pm1.png 1x, pm2.png 2x\"><img id=@ src=\"pm.gif\"></picture>",
    "<picture><source srcset=\"ps400.png 400w, ps800.png 800w\" sizes=\"400px\"><img id=@ "
    "src=\"ps.gif\"></picture>",
    "<picture><source media=\"print\" srcset=\"pp.png\"><img id=@ srcset=\"pi1.png 1x, pi2.png "
    "2x\"></picture>",
    "<picture><source media=\"(min-resolution: 2dppx)\" srcset=\"hr.png\"><img id=@ "
    "src=\"lr.png\"></picture>",
};

std::string WithId(std::string html, std::size_t index) {
  html.replace(html.find('@'), 1, "c" + std::to_string(index));
  return html;
}

std::string CasesPage() {
  std::string page = "<!doctype html><html><head><style>img{width:4px;height:4px}</style></head><body>";
  for (std::size_t i = 0; i < std::size(kCases); ++i) page += WithId(kCases[i], i);
  page += R"JS(<script>
addEventListener('load', () => {
  let text = 'dpr ' + devicePixelRatio + '\nwidth ' + innerWidth + '\n';
  for (const img of document.images) text += img.id + ' ' + img.currentSrc + '\n';
  fetch('/report', {method: 'POST', body: text});
});
</script></body></html>)JS";
  return page;
}

struct Report {
  ScreenMetrics screen;
  std::map<std::string, std::string> current_src;  // by image id
};

Report ParseReport(const std::string& body) {
  Report report;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    if (key == "dpr") {
      report.screen.device_pixel_ratio = std::stod(value);
    } else if (key == "width") {
      report.screen.viewport_width = std::stod(value);
    } else {
      report.current_src[key] = value;
    }
  }
  return report;
}

struct Param {
  const char* browser;  // "chromium" or "firefox"
  double dpr;
};

void PrintTo(const Param& param, std::ostream* out) { *out << param.browser << "@" << param.dpr << "x"; }

class SrcsetChoice : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().browser) == "chromium") {
      VELONIX_REQUIRE_CHROMIUM();
    } else {
      VELONIX_REQUIRE_FIREFOX();
    }
    OriginResponse page;
    page.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
    page.body = CasesPage();
    origin.Route("/srcset/page.htm", page);
    origin.SetFallback([](const OriginRequest& request) -> std::optional<OriginResponse> {
      OriginResponse response;
      if (request.target == "/report") {
        response.status = 204;
        response.reason = "No Content";
        return response;
      }
      if (request.target.rfind("/srcset/", 0) != 0) return std::nullopt;
      // Every image is a 1x1 GIF: the browsers read the bytes, not the name.
      response.headers = {{"Content-Type", "image/gif"}, {"Cache-Control", "no-store"}};
      response.body = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
      return response;
    });
  }

  // Opens the page in the browser and waits for its report.
  std::optional<std::string> BrowserReport() {
    const std::string url = origin.Url("/srcset/page.htm");
    const double dpr = GetParam().dpr;
    if (std::string(GetParam().browser) == "chromium") {
      ChromiumOptions options;
      options.extra_args = {"--force-device-scale-factor=" + std::to_string(dpr), "--window-size=1000,800"};
      chromium_ = std::make_unique<HeadlessChromium>(options);
      chromium_->OpenTab(url);
    } else {
      FirefoxOptions options;
      options.urls = {url};
      options.prefs = {{"layout.css.devPixelsPerPx", "\"" + std::to_string(dpr) + "\""}};
      firefox_ = std::make_unique<HeadlessFirefox>(options);
    }
    std::optional<std::string> body;
    HeadlessChromium::WaitFor(
        [&] {
          for (const OriginRequest& request : origin.Requests()) {
            if (request.target == "/report") body = request.body;
          }
          return body.has_value();
        },
        45s);
    return body;
  }

  OriginServer origin;
  std::unique_ptr<HeadlessChromium> chromium_;
  std::unique_ptr<HeadlessFirefox> firefox_;
};

TEST_P(SrcsetChoice, TheWorkersLoadTheImageTheBrowserShows) {
  const std::optional<std::string> body = BrowserReport();
  ASSERT_TRUE(body.has_value()) << "the page sent no report";
  const Report report = ParseReport(*body);
  // The screen is the one asked for: otherwise the cases prove little.
  ASSERT_EQ(report.screen.device_pixel_ratio, GetParam().dpr) << *body;
  ASSERT_GT(report.screen.viewport_width, 0) << *body;
  const std::string page_url = origin.Url("/srcset/page.htm");
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const std::string id = "c" + std::to_string(i);
    const std::string html = WithId(kCases[i], i);
    const std::vector<PagePart> parts = PageParts(html, report.screen);
    ASSERT_EQ(parts.size(), 1u) << html;
    const auto shown = report.current_src.find(id);
    ASSERT_NE(shown, report.current_src.end()) << "no currentSrc for " << html;
    EXPECT_EQ(PartUrl(page_url, parts.front().reference), shown->second)
        << GetParam().browser << " at " << report.screen.device_pixel_ratio << "x, "
        << report.screen.viewport_width << " px wide: " << html;
  }
}

INSTANTIATE_TEST_SUITE_P(Browsers, SrcsetChoice,
                         ::testing::Values(Param{"chromium", 1}, Param{"chromium", 2}, Param{"firefox", 1},
                                           Param{"firefox", 2}),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(info.param.browser) + "At" +
                                  std::to_string(static_cast<int>(info.param.dpr)) + "x";
                         });

}  // namespace
}  // namespace velonix::testing

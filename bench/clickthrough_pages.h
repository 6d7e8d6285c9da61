// The click-through benchmarks' pages (20 KB with five images) and the
// click itself, timed by the page's own navigation timing.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/chromium.h"
#include "support/origin_server.h"

namespace velonix::bench {

using velonix::testing::HeadlessChromium;
using velonix::testing::OriginResponse;
using velonix::testing::OriginServer;

inline std::string PagePath(const std::string& scenario, int round) {
  return "/" + scenario + std::to_string(round) + ".html";
}
inline std::string ImagePath(const std::string& scenario, int round, int image) {
  return "/" + scenario + std::to_string(round) + "_" + std::to_string(image) + ".gif";
}

inline void AddPage(OriginServer& origin, const std::string& scenario, int round) {
  std::string html = "<html><head><title>" + scenario + "</title></head><body>";
  for (int i = 0; i < 5; ++i) html += "<img src=\"" + ImagePath(scenario, round, i) + "\">";
  html += "<p>";
  while (html.size() < 20 * 1024 - 32) html += "Velonix loads the links ahead of the user. ";
  html += "</p></body></html>";
  OriginResponse page;
  page.body = html;
  page.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=3600"}};
  origin.Route(PagePath(scenario, round), page);
  OriginResponse gif;
  gif.body = std::string(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
      "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
      43);
  gif.body += std::string(2048, '\0');
  gif.headers = {{"Content-Type", "image/gif"}, {"Cache-Control", "max-age=3600"}};
  for (int i = 0; i < 5; ++i) origin.Route(ImagePath(scenario, round, i), gif);
}

// Navigates the tab and returns the page's loadEventEnd in milliseconds.
inline double ClickThrough(HeadlessChromium& browser, const std::string& tab, const std::string& url) {
  browser.Navigate(tab, url);
  double load_end = -1;
  const bool loaded = HeadlessChromium::WaitFor(
      [&] {
        const std::string value =
            browser.Evaluate(tab, "(location.href === '" + url +
                                      "' && document.readyState === 'complete') ? "
                                      "performance.getEntriesByType('navigation')[0].loadEventEnd : -1");
        load_end = std::atof(value.c_str());
        return load_end > 0;
      },
      std::chrono::seconds(30));
  if (!loaded) throw std::runtime_error("the page did not load: " + url);
  return load_end;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace velonix::bench

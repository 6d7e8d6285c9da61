// The https chain of the whole program: velonix --launch-browser starts the
// browser (Chromium, or Firefox with the interception certificate put into
// its profile), wired to the intercepting proxy; an https origin on loopback
// has a certificate of a test CA that Velonix trusts through SSL_CERT_FILE.
// Velonix watches the https page the browser shows, its workers load the
// page's https links and their images over TLS into the store, and following
// a link is then answered from the store: the origin sees no request for the
// page nor its images.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/store/cache_store.h"
#include "support/chromium.h"
#include "support/firefox.h"
#include "support/loopback.h"
#include "support/origin_server.h"
#include "support/temp_folder.h"
#include "support/test_pages.h"
#include "support/test_pki.h"
#include "support/velonix_process.h"
#include "support/watchdog.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;

struct LaunchCase {
  const char* name;
  const char* kind;  // --launch-browser=KIND
};

std::string CaseName(const ::testing::TestParamInfo<LaunchCase>& info) { return info.param.name; }
void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

// Chromium as the launcher finds it through VELONIX_BROWSER, made headless
// and quiet: there is no display here.
std::filesystem::path WriteHeadlessChromium(const std::filesystem::path& folder) {
  const auto script = folder / "headless-chromium";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nexec '" << HeadlessChromium::Program() << "'";
    for (const std::string& arg : QuietChromiumArgs()) out << " '" << arg << "'";
    out << " \"$@\"\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

class HttpsPrefetchTest : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(HttpsPrefetchTest, AFollowedHttpsLinkAndItsImagesComeFromTheStore) {
  const bool firefox = std::string(GetParam().kind) == "firefox";
  if (firefox) {
    VELONIX_REQUIRE_FIREFOX();
  } else {
    VELONIX_REQUIRE_CHROMIUM();
  }
  const std::filesystem::path program = VelonixProgram();
  ASSERT_FALSE(program.empty()) << "run through ctest, which sets VELONIX_BINARY_DIR";
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " is not built";
  Watchdog watchdog(250, std::string("https prefetch with the launched ") + GetParam().name);

  TestPki pki;
  OriginServer origin(OriginTls{pki.Good().cert, pki.Good().key, nullptr});
  origin.SetExtraDelay(100ms);
  OriginResponse no_icon;
  no_icon.status = 404;
  no_icon.reason = "Not Found";
  origin.Route("/favicon.ico", no_icon);
  // The page follows its link when the test says so: with Firefox the test
  // cannot drive the browser while Velonix holds its only BiDi session.
  origin.Route("/index.html", HtmlPage(R"(<html><head><title>Secure start</title></head><body>
<a id="next" href="/next.html">next</a> <a href="/other.html">other</a>
<script>let going = false;
setInterval(async () => {
  try {
    const r = await fetch('/cmd', {cache: 'no-store'});
    if (!going && r.ok && (await r.text()) === 'go') {
      going = true;
      document.getElementById('next').click();
    }
  } catch (e) {}
}, 100);</script></body></html>)"));
  origin.Route("/next.html", HtmlPage(R"(<html><head><title>Secure next</title></head><body>
<img SRC="/one.gif"><img SRC="/two.gif">
<script>addEventListener('load', () => {
  const n = Array.from(document.images).filter(i => i.complete && i.naturalWidth > 0).length;
  fetch('/loaded?images=' + n + '&title=' + encodeURIComponent(document.title), {cache: 'no-store'});
});</script></body></html>)"));
  origin.Route("/other.html", HtmlPage("<html><head><title>Other</title></head><body>other</body></html>"));
  origin.Route("/one.gif", GifImage());
  origin.Route("/two.gif", GifImage());
  origin.Route("/cmd", PlainNoStore("wait"));
  origin.Route("/loaded", PlainNoStore("ok"));

  TempFolder home("velonix-e2e-https-prefetch");
  const auto cache_dir = home.path() / "store";
  const std::uint16_t proxy_port = FreePort();
  const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port);
  const std::uint16_t browser_port = FreePort();
  // The workers and the proxy check origins against the test CA, as they
  // would the system store.
  std::vector<std::string> env = {"SSL_CERT_FILE=" + pki.CaFile().string()};
  std::vector<std::string> args = {std::string("--launch-browser=") + GetParam().kind, "--listen", proxy,
                                   "--cache-dir", cache_dir.string()};
  const auto profile = home.path() / "data" / "velonix" / (firefox ? "firefox-profile" : "chromium-profile");
  if (firefox) {
    env.push_back("MOZ_HEADLESS=1");
    env.push_back("VELONIX_BROWSER=");
    args.insert(args.end(), {"--browser", "127.0.0.1:" + std::to_string(browser_port)});
    // The profile as an earlier run left it: the page open at its close, and
    // the user's own lines (a test browser's quiet ones) in user.js.
    std::filesystem::create_directories(profile);
    std::filesystem::permissions(profile, std::filesystem::perms::owner_all);
    std::ofstream(profile / "velonix-tabs.json") << "[\"" << origin.Url("/index.html") << "\"]";
    std::ofstream user_js(profile / "user.js");
    for (const auto& [name, value] : QuietFirefoxPrefs())
      user_js << "user_pref(\"" << name << "\", " << value << ");\n";
  } else {
    env.push_back("VELONIX_BROWSER=" + WriteHeadlessChromium(home.path()).string());
    args.insert(args.end(), {"--browser", "http://127.0.0.1:" + std::to_string(browser_port)});
  }

  CacheStore store(cache_dir);
  VelonixProcess velonix(program, home.path(), args, env);
  ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return Accepts(proxy_port) || !velonix.Running(); }, 60s));
  ASSERT_TRUE(velonix.Running()) << velonix.Log();

  // The browser opens the https page: Chromium as the user would, Firefox
  // the page kept from its last session.
  std::unique_ptr<HeadlessChromium> chromium;
  std::string tab;
  if (!firefox) {
    chromium = HeadlessChromium::Attach(browser_port);
    tab = chromium->OpenTab(origin.Url("/index.html"));
    // The new tab's first document is about:blank, complete at once.
    const auto title_is = [&](const std::string& title) {
      try {
        return chromium->Evaluate(tab, "document.readyState") == "\"complete\"" &&
               chromium->Evaluate(tab, "document.title") == "\"" + title + "\"";
      } catch (const std::exception&) {
        return false;  // mid-navigation
      }
    };
    EXPECT_TRUE(HeadlessChromium::WaitFor([&] { return title_is("Secure start"); }, 60s))
        << chromium->Evaluate(tab, "location.href + ' ' + document.title");
  }
  ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return origin.Hits("/index.html") >= 1; }, 60s))
      << "the https page did not open\n"
      << velonix.Log() << ReadTextFile(profile / "browser.log");
  // Intercepted: the browser's request came through the proxy, not through
  // a tunnel.
  std::string via;
  for (const auto& request : origin.Requests())
    if (request.target == "/index.html") via = request.Header("Via");
  EXPECT_NE(via, "") << "the https page did not come through the intercepting proxy";

  // The workers load the page's links, with the images of the linked page,
  // over TLS into the store.
  const std::vector<std::string> expected = {origin.Url("/next.html"), origin.Url("/other.html"),
                                             origin.Url("/one.gif"), origin.Url("/two.gif")};
  ASSERT_EQ(expected.front().rfind("https://127.0.0.1:", 0), 0u);
  const bool prefetched = HeadlessChromium::WaitFor(
      [&] {
        for (const auto& url : expected)
          if (!store.Contains(url)) return false;
        return true;
      },
      90s);
  std::string missing;
  for (const auto& url : expected)
    if (!store.Contains(url)) missing += url + " ";
  ASSERT_TRUE(prefetched) << "not in the store: " << missing << "\n" << velonix.Log();
  EXPECT_GE(origin.Hits("/next.html"), 1u) << "the workers did not ask the origin";
  EXPECT_EQ(origin.FailedHandshakes(), 0u);

  // Following the link: the page and its images come from the store.
  origin.ClearLog();
  origin.Route("/cmd", PlainNoStore("go"));
  const auto loaded = [&] {
    for (const auto& request : origin.Requests())
      if (request.target.starts_with("/loaded?")) return request.target;
    return std::string();
  };
  ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return !loaded().empty(); }, 30s)) << "next.html did not load\n"
                                                                                 << velonix.Log();
  EXPECT_EQ(loaded(), "/loaded?images=2&title=Secure%20next");
  if (chromium) {
    EXPECT_EQ(chromium->Evaluate(tab, "location.href"), "\"" + origin.Url("/next.html") + "\"");
    EXPECT_EQ(chromium->Evaluate(tab, "document.title"), "\"Secure next\"");
  }
  EXPECT_EQ(origin.Hits("/next.html"), 0u) << "a prefetched https page went to the origin";
  EXPECT_EQ(origin.Hits("/one.gif"), 0u);
  EXPECT_EQ(origin.Hits("/two.gif"), 0u);
  origin.Route("/cmd", PlainNoStore("wait"));
  EXPECT_TRUE(velonix.Running()) << velonix.Log();
}

INSTANTIATE_TEST_SUITE_P(LaunchedBrowsers, HttpsPrefetchTest,
                         ::testing::Values(LaunchCase{"Chromium", "chromium"},
                                           LaunchCase{"Firefox", "firefox"}),
                         CaseName);

}  // namespace
}  // namespace velonix::testing

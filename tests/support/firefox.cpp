/*
 * Starts a Firefox with a prepared profile and waits until its WebDriver BiDi port accepts
 * connections. Start writes user.js from the fixed preferences, the download settings and the
 * caller's own, in that order, and only then launches the program. Firefox reports its port in a
 * file in the profile, which is polled until it holds a usable number. No BiDi session is opened
 * here, so the single one stays free for the code under test.
 */
#include "support/firefox.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/loopback.h"

namespace velonix::testing {

using namespace std::chrono_literals;

namespace {

// A quiet browser that talks to nobody but loopback.
const std::vector<std::pair<std::string, std::string>> kPrefs = {
    {"remote.prefs.recommended", "true"},
    {"browser.shell.checkDefaultBrowser", "false"},
    {"browser.startup.homepage_override.mstone", "\"ignore\""},
    {"startup.homepage_welcome_url", "\"about:blank\""},
    {"startup.homepage_welcome_url.additional", "\"\""},
    {"browser.startup.firstrunSkipsHomepage", "true"},
    {"browser.aboutwelcome.enabled", "false"},
    {"browser.startup.page", "0"},
    {"browser.newtabpage.enabled", "false"},
    {"browser.sessionstore.resume_from_crash", "false"},
    {"toolkit.startup.max_resumed_crashes", "-1"},
    {"datareporting.policy.dataSubmissionEnabled", "false"},
    {"datareporting.healthreport.uploadEnabled", "false"},
    {"toolkit.telemetry.enabled", "false"},
    {"toolkit.telemetry.unified", "false"},
    {"toolkit.telemetry.server", "\"\""},
    {"app.update.disabledForTesting", "true"},
    {"app.update.auto", "false"},
    {"extensions.update.enabled", "false"},
    {"extensions.getAddons.cache.enabled", "false"},
    {"network.captive-portal-service.enabled", "false"},
    {"network.connectivity-service.enabled", "false"},
    {"browser.safebrowsing.malware.enabled", "false"},
    {"browser.safebrowsing.phishing.enabled", "false"},
    {"browser.safebrowsing.downloads.enabled", "false"},
    {"browser.safebrowsing.blockedURIs.enabled", "false"},
    {"services.settings.server", "\"http://127.0.0.1:9/\""},
    {"network.dns.disablePrefetch", "true"},
    {"network.prefetch-next", "false"},
    {"network.http.speculative-parallel-limit", "0"},
    {"network.trr.mode", "5"},
    // Anything but loopback goes to a port where nobody listens.
    {"network.proxy.type", "1"},
    {"network.proxy.http", "\"127.0.0.1\""},
    {"network.proxy.http_port", "9"},
    {"network.proxy.ssl", "\"127.0.0.1\""},
    {"network.proxy.ssl_port", "9"},
    {"network.proxy.no_proxies_on", "\"localhost, 127.0.0.1\""},
    {"network.proxy.allow_hijacking_localhost", "false"},
    // Test pages open tabs and close themselves.
    {"dom.disable_open_during_load", "false"},
    {"dom.allow_scripts_to_close_windows", "true"},
    {"browser.link.open_newwindow", "3"},
    {"browser.tabs.warnOnClose", "false"},
    {"browser.tabs.warnOnCloseOtherTabs", "false"},
};

// The port Firefox wrote into <profile>/WebDriverBiDiServer.json, or 0.
std::uint16_t ReadBidiPort(const std::string& profile_dir) {
  std::ifstream in(profile_dir + "/WebDriverBiDiServer.json");
  if (!in) return 0;
  // With exceptions turned off, a half-written file parses to a discarded value, which is not an
  // object; the result is 0 and the next poll reads the file again.
  const auto info = nlohmann::json::parse(in, nullptr, false);
  // The order matters: operator[] on a const object requires the key to exist, so contains() comes
  // first. The type test turns away strings and negative numbers.
  if (!info.is_object() || !info.contains("ws_port") || !info["ws_port"].is_number_unsigned()) return 0;
  const auto port = info["ws_port"].get<unsigned>();
  // Out-of-range numbers give 0 instead of being cut to 16 bits, where 70000 would pass as 4464.
  return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> QuietFirefoxPrefs() {
  std::vector<std::pair<std::string, std::string>> quiet;
  // The prefix ends in a dot and covers the whole proxy group: network.proxy.type is dropped,
  // network.prefetch-next stays.
  for (const auto& pref : kPrefs)
    if (!pref.first.starts_with("network.proxy.")) quiet.push_back(pref);
  return quiet;
}

std::string HeadlessFirefox::Program() {
  return FindProgram("VELONIX_FIREFOX", {"/usr/bin/firefox-esr", "/usr/bin/firefox"});
}

HeadlessFirefox::HeadlessFirefox(FirefoxOptions options) : HeadlessBrowser("Firefox") {
  // Gives a clear message before anything is launched. The base class already exists, so its
  // destructor removes the new profile folder when this throws.
  if (Program().empty()) throw std::runtime_error("Firefox is not installed");
  Start(options);
}

void HeadlessFirefox::Start(const FirefoxOptions& options) {
  {
    // Firefox reads user.js at startup, so the file must be complete by then; the enclosing block
    // closes it before the launch.
    std::ofstream prefs(process_.Folder() + "/user.js");
    // Values are written as they are, as JavaScript literals, so strings must bring their own
    // quotes: browser.startup.page with 0 becomes user_pref("browser.startup.page", 0);
    for (const auto& [name, value] : kPrefs) prefs << "user_pref(\"" << name << "\", " << value << ");\n";
    // Downloads stay in the profile folder, which goes with the browser.
    prefs << "user_pref(\"browser.download.folderList\", 2);\n"
          << "user_pref(\"browser.download.dir\", " << nlohmann::json(process_.Folder() + "/downloads").dump()
          << ");\n";
    // Written last because the later line wins when a preference is repeated, so a test can
    // override the defaults, the download folder included.
    for (const auto& [name, value] : options.prefs)
      prefs << "user_pref(\"" << name << "\", " << value << ");\n";
    // One check is enough: a stream that failed to open or to write stays failed.
    if (!prefs) throw std::runtime_error("cannot write the Firefox profile's user.js");
  }
  // --no-remote keeps Firefox from handing the URLs to an instance that is already running.
  std::vector<std::string> args = {Program(),     "--headless",
                                   "--no-remote", "--remote-debugging-port=" + std::to_string(options.port),
                                   "--profile",   process_.Folder()};
  for (const auto& url : options.urls) args.push_back(url);
  if (options.urls.empty()) args.push_back("about:blank");

  // The two empty values remove the display variables, so the browser cannot reach the desktop of
  // whoever runs the tests.
  process_.Start(
      std::move(args),
      {{"MOZ_HEADLESS", "1"}, {"MOZ_CRASHREPORTER_DISABLE", "1"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  process_.WaitUntilUp(
      [&] {
        port_ = ReadBidiPort(process_.Folder());
        // A fixed port must also match the one in the file before the browser counts as up.
        if (port_ == 0 || (options.port != 0 && port_ != options.port)) return false;
        // The file alone does not prove that somebody listens, so a plain TCP connection is tried.
        return Accepts(port_);
      },
      options.start_timeout, "Firefox's WebDriver BiDi port");
}

std::string HeadlessFirefox::Endpoint() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/session";
}

}  // namespace velonix::testing

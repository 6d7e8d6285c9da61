/*
 * Starts a Chromium, or attaches to a running one, and drives it over DevTools. Start and Attach
 * both set port_ and wait until /json/version answers 200; the other calls rely on that port.
 * Listing, opening, closing and activating tabs go over HTTP through Get, while page commands each
 * open a WebSocket to their tab and drop it afterwards. An attached browser has neither pid nor
 * folder in process_, so destroying the object leaves that browser alone.
 */
#include "support/chromium.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/devtools/cdp_connection.h"
#include "platform/devtools/devtools_http.h"
#include "platform/platform_error.h"

namespace velonix::testing {

using namespace std::chrono_literals;

namespace {

// The port Chromium wrote into <profile>/DevToolsActivePort, or 0.
std::uint16_t ReadActivePort(const std::string& profile_dir) {
  std::ifstream in(profile_dir + "/DevToolsActivePort");
  unsigned port = 0;
  // A missing, empty or out-of-range entry gives 0, which the wait in Start takes as "not yet".
  // Without the range check 70000 would be cut to 4464.
  if (!(in >> port) || port == 0 || port > 65535) return 0;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::vector<std::string> QuietChromiumArgs() {
  // The resolver rule makes host names other than the two excluded ones fail to resolve, so a page
  // that refers to example.com gets an error instead of a connection.
  return {
      "--headless=new",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-gpu",
      // Cross-site frames in processes of their own, as on every desktop, also
      // when the machine is short of memory.
      "--site-per-process",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
  };
}

std::string HeadlessChromium::Program() {
  return FindProgram("VELONIX_CHROMIUM", {"/usr/bin/chromium", "/usr/bin/chromium-browser"});
}

HeadlessChromium::HeadlessChromium(ChromiumOptions options) : HeadlessBrowser("Chromium") {
  // Checked first for a clear message; an empty program would otherwise show up only as an exit at
  // start. When this or Start throws, the base class is already built, so its destructor still
  // kills the process and removes the folder.
  if (Program().empty()) throw std::runtime_error("Chromium is not installed");
  Start(options);
}

std::unique_ptr<HeadlessChromium> HeadlessChromium::Attach(std::uint16_t port,
                                                           std::chrono::milliseconds timeout) {
  // The tagged constructor is private, which rules out std::make_unique.
  std::unique_ptr<HeadlessChromium> browser(new HeadlessChromium(AttachTag{}));
  browser->attached_ = true;
  browser->port_ = port;
  if (!WaitFor([&] { return browser->DevToolsAnswers(); }, timeout))
    throw std::runtime_error("no Chromium DevTools endpoint answers on port " + std::to_string(port));
  return browser;
}

bool HeadlessChromium::DevToolsAnswers() {
  try {
    // The short limit keeps one silent attempt from using up the caller's wait. A PlatformError
    // means "no answer yet" and leads to another poll; other exceptions end the wait.
    return devtools::HttpCall({"127.0.0.1", port_}, "GET", "/json/version", 2s).status == 200;
  } catch (const PlatformError&) {
    return false;
  }
}

void HeadlessChromium::Start(const ChromiumOptions& options) {
  {
    // Downloads stay in the profile folder, which goes with the browser.
    std::error_code ec;
    // The error code is not looked at here: without the folder the file below cannot be opened,
    // and the stream check throws. The enclosing block closes the file before the browser starts
    // and reads it.
    std::filesystem::create_directories(process_.Folder() + "/Default", ec);
    const nlohmann::json prefs = {
        {"download",
         {{"default_directory", process_.Folder() + "/downloads"}, {"prompt_for_download", false}}}};
    std::ofstream out(process_.Folder() + "/Default/Preferences");
    out << prefs.dump();
    if (!out) throw std::runtime_error("cannot write the Chromium profile's preferences");
  }
  std::vector<std::string> args = {
      Program(),
      "--remote-debugging-port=" + std::to_string(options.port),
      "--user-data-dir=" + process_.Folder(),
  };
  const std::vector<std::string> quiet = QuietChromiumArgs();
  args.insert(args.end(), quiet.begin(), quiet.end());
  // Chromium refuses to run as root with its sandbox on, as happens in many containers.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  // Added after the quiet flags because Chromium takes the last value of a repeated switch, so a
  // test can override them.
  for (const auto& extra : options.extra_args) args.push_back(extra);
  args.push_back("about:blank");

  process_.Start(std::move(args));
  process_.WaitUntilUp(
      [&] {
        // Chromium writes the file only for a port of its own choosing.
        port_ = options.port != 0 ? options.port : ReadActivePort(process_.Folder());
        // The port is read anew on each poll, so a file that is absent or half written at first
        // does no harm. The HTTP call then confirms that the port really answers.
        return port_ != 0 && DevToolsAnswers();
      },
      options.start_timeout, "Chromium's DevTools endpoint");
}

std::string HeadlessChromium::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string HeadlessChromium::Get(const std::string& target, const std::string& method) {
  // Running() is false for an attached browser, whose pid is not known here, hence the separate
  // flag.
  if (!attached_ && !process_.Running()) throw std::runtime_error("Chromium is not running");
  const auto answer = devtools::HttpCall({"127.0.0.1", port_}, method, target, 10s);
  if (answer.status != 200)
    throw std::runtime_error(target + " answered " + std::to_string(answer.status) + ": " + answer.body);
  return answer.body;
}

std::vector<ChromiumTarget> HeadlessChromium::Targets() {
  const auto list = nlohmann::json::parse(Get("/json/list"));
  std::vector<ChromiumTarget> out;
  for (const auto& entry : list) {
    ChromiumTarget target;
    // value() turns a missing key into "", so an entry without parentId does not throw.
    target.id = entry.value("id", "");
    target.type = entry.value("type", "");
    target.url = entry.value("url", "");
    target.title = entry.value("title", "");
    target.parent_id = entry.value("parentId", "");
    out.push_back(std::move(target));
  }
  return out;
}

std::vector<ChromiumTarget> HeadlessChromium::Pages() {
  std::vector<ChromiumTarget> out;
  for (auto& target : Targets())
    if (target.type == "page") out.push_back(std::move(target));
  return out;
}

std::string HeadlessChromium::OpenTab(const std::string& url) {
  // Chromium wants PUT for /json/new and refuses a GET.
  const auto answer = nlohmann::json::parse(Get("/json/new?" + url, "PUT"));
  return answer.at("id").get<std::string>();
}

void HeadlessChromium::CloseTab(const std::string& id) {
  Get("/json/close/" + id);
  // The close request can be answered while the tab is still listed, so the list is polled, for up
  // to WaitFor's default of 20 seconds. Only "page" targets are looked at.
  const bool gone = WaitFor([&] {
    for (const auto& page : Pages())
      if (page.id == id) return false;
    return true;
  });
  if (!gone) throw std::runtime_error("tab " + id + " did not close");
}

void HeadlessChromium::ActivateTab(const std::string& id) { Get("/json/activate/" + id); }

void HeadlessChromium::Navigate(const std::string& id, const std::string& url) {
  devtools::CdpConnection page({"127.0.0.1", port_}, "/devtools/page/" + id);
  // The answer comes before the page has finished loading; WaitForLoad waits for that.
  page.Call("Page.navigate", {{"url", url}}, {}, 10s);
}

std::string HeadlessChromium::Evaluate(const std::string& id, const std::string& expression) {
  devtools::CdpConnection page({"127.0.0.1", port_}, "/devtools/page/" + id);
  const auto result =
      page.Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, {}, 10s);
  // An exception thrown by the script still comes back as a successful call, marked only by this
  // key.
  if (result.contains("exceptionDetails")) throw std::runtime_error("evaluation failed: " + expression);
  const auto& remote = result.at("result");
  // undefined has no "value" and becomes "null". dump() keeps the quotes of strings: 1+2 gives 3,
  // but 'a' gives "a" with its quotes.
  return remote.contains("value") ? remote.at("value").dump() : "null";
}

nlohmann::json HeadlessChromium::CallPage(const std::string& id, const std::string& method,
                                          const nlohmann::json& params) {
  devtools::CdpConnection page({"127.0.0.1", port_}, "/devtools/page/" + id);
  return page.Call(method, params, {}, 10s);
}

bool HeadlessChromium::WaitForLoad(const std::string& id, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        try {
          // The quotes are part of the JSON text that Evaluate returns. Failures count as "not
          // loaded", so a tab that is gone leads to false at the timeout, not to an exception.
          return Evaluate(id, "document.readyState") == "\"complete\"";
        } catch (const std::exception&) {
          return false;  // mid-navigation
        }
      },
      timeout);
}

}  // namespace velonix::testing

#include "support/chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/devtools/cdp_connection.h"
#include "platform/devtools/devtools_http.h"
#include "platform/platform_error.h"

namespace velonix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string MakeProfileDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velonix-chromium-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("cannot create a Chromium profile folder");
  return buffer.data();
}

// The port Chromium wrote into <profile>/DevToolsActivePort, or 0.
std::uint16_t ReadActivePort(const std::string& profile_dir) {
  std::ifstream in(profile_dir + "/DevToolsActivePort");
  unsigned port = 0;
  if (!(in >> port) || port == 0 || port > 65535) return 0;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::vector<std::string> QuietChromiumArgs() {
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
  if (const char* custom = std::getenv("VELONIX_CHROMIUM"); custom && *custom)
    return access(custom, X_OK) == 0 ? custom : "";
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(candidate, X_OK) == 0) return candidate;
  return "";
}

HeadlessChromium::HeadlessChromium(ChromiumOptions options) {
  const std::string program = Program();
  if (program.empty()) throw std::runtime_error("Chromium is not installed");
  profile_dir_ = MakeProfileDir();
  try {
    Start(options);
  } catch (...) {
    Kill();
    std::error_code ignored;
    fs::remove_all(profile_dir_, ignored);
    throw;
  }
}

std::unique_ptr<HeadlessChromium> HeadlessChromium::Attach(std::uint16_t port,
                                                           std::chrono::milliseconds timeout) {
  std::unique_ptr<HeadlessChromium> browser(new HeadlessChromium(AttachTag{}));
  browser->attached_ = true;
  browser->port_ = port;
  if (!WaitFor([&] { return browser->DevToolsAnswers(); }, timeout))
    throw std::runtime_error("no Chromium DevTools endpoint answers on port " + std::to_string(port));
  return browser;
}

bool HeadlessChromium::DevToolsAnswers() {
  try {
    return devtools::HttpCall({"127.0.0.1", port_}, "GET", "/json/version", 2s).status == 200;
  } catch (const PlatformError&) {
    return false;
  }
}

void HeadlessChromium::Start(const ChromiumOptions& options) {
  std::vector<std::string> args = {
      Program(),
      "--remote-debugging-port=" + std::to_string(options.port),
      "--user-data-dir=" + profile_dir_,
  };
  const std::vector<std::string> quiet = QuietChromiumArgs();
  args.insert(args.end(), quiet.begin(), quiet.end());
  if (geteuid() == 0) args.push_back("--no-sandbox");
  for (const auto& extra : options.extra_args) args.push_back(extra);
  args.push_back("about:blank");

  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string log = profile_dir_ + "/chromium.log";

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("cannot start Chromium (fork failed)");
  if (child == 0) {
    // Its own process group, so that Kill() takes the renderers along.
    setpgid(0, 0);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = child;
  setpgid(child, child);  // also from here, whichever runs first

  const bool up = WaitFor(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          throw std::runtime_error("Chromium exited at start; see its log in " + log);
        }
        // Chromium writes the file only for a port of its own choosing.
        port_ = options.port != 0 ? options.port : ReadActivePort(profile_dir_);
        return port_ != 0 && DevToolsAnswers();
      },
      options.start_timeout);
  if (!up) throw std::runtime_error("Chromium's DevTools endpoint did not come up in time");
}

HeadlessChromium::~HeadlessChromium() {
  if (attached_) return;
  Kill();
  // Child processes may still be writing their last files for a moment.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    fs::remove_all(profile_dir_, ec);
    if (!ec && !fs::exists(profile_dir_, ec)) break;
    std::this_thread::sleep_for(50ms);
  }
}

std::string HeadlessChromium::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HeadlessChromium::Kill() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string HeadlessChromium::Get(const std::string& target, const std::string& method) {
  if (!attached_ && pid_ <= 0) throw std::runtime_error("Chromium is not running");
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
  const auto answer = nlohmann::json::parse(Get("/json/new?" + url, "PUT"));
  return answer.at("id").get<std::string>();
}

void HeadlessChromium::CloseTab(const std::string& id) {
  Get("/json/close/" + id);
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
  page.Call("Page.navigate", {{"url", url}}, {}, 10s);
}

std::string HeadlessChromium::Evaluate(const std::string& id, const std::string& expression) {
  devtools::CdpConnection page({"127.0.0.1", port_}, "/devtools/page/" + id);
  const auto result =
      page.Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, {}, 10s);
  if (result.contains("exceptionDetails")) throw std::runtime_error("evaluation failed: " + expression);
  const auto& remote = result.at("result");
  return remote.contains("value") ? remote.at("value").dump() : "null";
}

bool HeadlessChromium::WaitForLoad(const std::string& id, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        try {
          return Evaluate(id, "document.readyState") == "\"complete\"";
        } catch (const std::exception&) {
          return false;  // mid-navigation
        }
      },
      timeout);
}

bool HeadlessChromium::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace velonix::testing

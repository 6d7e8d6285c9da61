/*
 * Launches a browser as a child process and sees that nothing of it stays behind. The constructor
 * makes the profile folder, which Start needs for the log and the temporary files; Start forks and
 * execs, WaitUntilUp polls while watching for an early exit, and Kill ends the process group. pid_
 * ties them together: it is positive from Start until the child is reaped, by WaitUntilUp or by
 * Kill, and -1 otherwise.
 */
#include "support/browser_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velonix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// This process's environment with `changes` made, as execve takes it.
std::vector<std::string> ChangedEnvironment(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> out;
  // Entries named in `changes` are left out here and added again below, so a changed variable does
  // not appear twice. {"DISPLAY", ""} is dropped here and not added back, which unsets it.
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    if (std::none_of(changes.begin(), changes.end(),
                     [&](const auto& change) { return change.first == name; }))
      out.emplace_back(text);
  }
  for (const auto& [name, value] : changes)
    if (!value.empty()) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into `texts`, which must outlive the result and stay unmodified. The closing
// null is how execve finds the end.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string FindProgram(const char* variable, std::initializer_list<const char*> candidates) {
  // A variable that is set but empty counts as unset, so the candidates are tried.
  if (const char* custom = std::getenv(variable); custom && *custom)
    return access(custom, X_OK) == 0 ? custom : "";
  for (const char* candidate : candidates)
    if (access(candidate, X_OK) == 0) return candidate;
  return "";
}

bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Checked before the clock, so the condition runs at least once even with a zero timeout. A
    // slow condition can overrun the deadline.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

BrowserProcess::BrowserProcess(const std::string& name) : name_(name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velonix-" + Lower(name) + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("cannot create a " + name + " profile folder");
  folder_ = buffer.data();
}

BrowserProcess::~BrowserProcess() {
  Kill();
  if (folder_.empty()) return;
  // Child processes may still be writing their last files for a moment.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Twenty tries 50 ms apart; after that the folder is left without an error, since this is a
    // destructor.
    std::error_code ec;
    fs::remove_all(folder_, ec);
    if (!ec && !fs::exists(folder_, ec)) break;
    std::this_thread::sleep_for(50ms);
  }
}

std::string BrowserProcess::LogPath() const { return folder_ + "/" + Lower(name_) + ".log"; }

void BrowserProcess::Start(std::vector<std::string> args,
                           const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<char*> argv = Pointers(args);
  // The browser's own temporary files (Chromium's singleton socket folder)
  // go into the profile folder, which goes with it: killed, it leaves
  // them behind.
  const std::string tmp = folder_ + "/tmp";
  std::error_code ec;
  fs::create_directories(tmp, ec);
  // TMPDIR stays at the front so that a caller's own value can replace it below. If the folder
  // could not be made, the empty value unsets the variable.
  std::vector<std::pair<std::string, std::string>> changes = {{"TMPDIR", ec ? "" : tmp}};
  for (const auto& change : environment)
    if (change.first == "TMPDIR")
      changes.front() = change;
    else
      changes.push_back(change);
  std::vector<std::string> env_texts = ChangedEnvironment(changes);
  std::vector<char*> envp = Pointers(env_texts);
  // Built before the fork, like argv and envp: in a child forked from a threaded process,
  // allocating memory could hang on a lock that another thread held.
  const std::string log = LogPath();

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("cannot start " + name_ + " (fork failed)");
  if (child == 0) {
    // Its own process group, so that Kill() takes the renderers and content
    // processes along.
    setpgid(0, 0);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers copied
    // from the test process; WaitUntilUp then reports an exit at start.
    _exit(127);
  }
  pid_ = child;
  setpgid(child, child);  // also from here, whichever runs first
}

void BrowserProcess::WaitUntilUp(const std::function<bool()>& up, std::chrono::milliseconds timeout,
                                 const std::string& what) {
  const bool came_up = PollUntil(
      [&] {
        int status = 0;
        // WNOHANG gives 0 while the child runs. Once it returns the pid, the child is reaped and
        // the number may be reused, so pid_ is cleared before Kill could signal it.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          throw std::runtime_error(name_ + " exited at start; see its log in " + LogPath());
        }
        return up();
      },
      timeout);
  if (!came_up) throw std::runtime_error(what + " did not come up in time");
}

void BrowserProcess::Kill() {
  if (pid_ <= 0) return;
  // The negative pid addresses the whole group; the second call reaches the child even if that
  // group does not exist.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace velonix::testing

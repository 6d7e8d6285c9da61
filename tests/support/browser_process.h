// The process side of a test browser (HeadlessChromium, HeadlessFirefox): a
// fresh profile folder, the program started in a process group of its own
// with its output in a log file there, the wait until it answers, and the
// kill and the cleanup at the end.
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace velonix::testing {

// The program the environment variable `variable` names when it is set (""
// when that is not executable), else the first executable of `candidates`;
// "" when none is.
std::string FindProgram(const char* variable, std::initializer_list<const char*> candidates);

// Polls `condition` every 50 ms until it is true or `timeout` has passed.
bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

class BrowserProcess {
 public:
  // No folder and no process: a browser someone else started.
  BrowserProcess() = default;
  // Makes a fresh folder <TMPDIR or /tmp>/velonix-<name in lower case>-XXXXXX
  // for the profile. Throws std::runtime_error.
  explicit BrowserProcess(const std::string& name);
  // Kills the process (Kill) and removes the folder.
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  // Starts args[0] with `args` in a process group of its own (so that Kill
  // takes its children along), its input from /dev/null, its output in
  // LogPath(), with these changes to the environment (an empty value removes
  // the variable). Throws std::runtime_error when it cannot fork.
  void Start(std::vector<std::string> args,
             const std::vector<std::pair<std::string, std::string>>& environment = {});
  // Polls `up` until it is true. Throws std::runtime_error when the process
  // exits first and when `timeout` passes (saying that `what` did not come
  // up in time); what `up` throws goes through.
  void WaitUntilUp(const std::function<bool()>& up, std::chrono::milliseconds timeout,
                   const std::string& what);
  // Kills the process at once (SIGKILL to its process group) and reaps it.
  void Kill();

  [[nodiscard]] const std::string& Folder() const { return folder_; }
  [[nodiscard]] std::string LogPath() const;
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool Running() const { return pid_ > 0; }

 private:
  std::string name_;    // "Chromium", "Firefox": for messages
  std::string folder_;  // empty: none
  pid_t pid_ = -1;
};

// What every test browser offers on its process, and the wait its tests use.
class HeadlessBrowser {
 public:
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  [[nodiscard]] bool Running() const { return process_.Running(); }

  // Kills the browser at once (SIGKILL to its process group) and reaps it.
  void Kill() { process_.Kill(); }

  // Polls `condition` every 50 ms until it is true or `timeout` has passed.
  static bool WaitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return PollUntil(condition, timeout);
  }

 protected:
  HeadlessBrowser() = default;  // no process: a browser someone else started
  explicit HeadlessBrowser(const std::string& name) : process_(name) {}
  ~HeadlessBrowser() = default;

  BrowserProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace velonix::testing

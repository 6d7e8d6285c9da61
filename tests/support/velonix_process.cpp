#include "support/velonix_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace velonix::testing {

using namespace std::chrono_literals;

std::filesystem::path VelonixProgram() {
  const char* binary_dir = std::getenv("VELONIX_BINARY_DIR");
  if (binary_dir == nullptr || *binary_dir == '\0') return {};
  return std::filesystem::path(binary_dir) / "velonix";
}

VelonixProcess::VelonixProcess(const std::filesystem::path& program, const std::filesystem::path& home,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& extra_env)
    : home_(home) {
  for (const char* sub : {"config", "cache", "data", "runtime"})
    std::filesystem::create_directories(home / sub);
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  auto replaced = [&](const std::string& entry) {
    for (const auto& extra : extra_env) {
      const auto name = extra.substr(0, extra.find('=') + 1);
      if (entry.rfind(name, 0) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The user's folders, display and proxies are not the test's.
    if (entry.rfind("XDG_", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
        entry.rfind("http_proxy=", 0) == 0 || entry.rfind("HTTP_PROXY=", 0) == 0 ||
        entry.rfind("https_proxy=", 0) == 0 || entry.rfind("HTTPS_PROXY=", 0) == 0 || replaced(entry))
      continue;
    env.push_back(entry);
  }
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<std::string> argv_text = {program.string(), "-platform", "offscreen"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const std::string log = (home / "velonix.log").string();
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  const int error = ::posix_spawn(&pid_, program.c_str(), &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (error != 0) pid_ = -1;
}

VelonixProcess::~VelonixProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
}

bool VelonixProcess::Running() {
  int status = 0;
  if (pid_ <= 0) return false;
  const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
  if (ended == 0) return true;
  if (ended == pid_) Reaped(status);
  pid_ = -1;  // reaped: never signal a pid that may be another's now
  return false;
}

std::optional<int> VelonixProcess::ExitStatus() {
  if (!exit_status_) (void)Running();
  return exit_status_;
}

void VelonixProcess::Reaped(int status) {
  if (WIFEXITED(status)) {
    exit_status_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit_status_ = 128 + WTERMSIG(status);
  }
}

std::string VelonixProcess::Log() const { return ReadTextFile(home_ / "velonix.log"); }

std::string ReadTextFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace velonix::testing

// The velonix program of this build as a child process, for the end-to-end
// tests: run offscreen (-platform offscreen) with XDG folders of its own
// under a test folder, its output in <home>/velonix.log. The environment is
// the test's without its XDG folders, Qt platform and proxy variables, plus
// the entries a test adds (SSL_CERT_FILE for a test CA, MOZ_HEADLESS, ...).
// The destructor ends it as a user would (SIGTERM: File > Exit, the browser
// it launched closed with it), and kills it after 10 s.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velonix::testing {

// build/velonix, from VELONIX_BINARY_DIR (set by ctest); empty when unset.
std::filesystem::path VelonixProgram();

class VelonixProcess {
 public:
  // extra_env: "NAME=value" entries, which replace the test's own of that name.
  VelonixProcess(const std::filesystem::path& program, const std::filesystem::path& home,
                 const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {});
  ~VelonixProcess();
  VelonixProcess(const VelonixProcess&) = delete;
  VelonixProcess& operator=(const VelonixProcess&) = delete;

  [[nodiscard]] bool Running();
  [[nodiscard]] pid_t Pid() const { return pid_; }
  // Once it has ended: its exit code, or 128 + the signal that ended it.
  [[nodiscard]] std::optional<int> ExitStatus();
  // What it wrote to standard output and error so far.
  [[nodiscard]] std::string Log() const;

 private:
  void Reaped(int status);

  std::filesystem::path home_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// The whole file, or "" when it cannot be read.
std::string ReadTextFile(const std::filesystem::path& path);

}  // namespace velonix::testing

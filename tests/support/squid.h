// Debian's real squid in the foreground on a free loopback port, with a
// configuration of its own in a temporary folder: memory cache only, PURGE
// allowed from localhost only, CONNECT to any port from localhost. As root it
// drops to the "proxy" user, which then owns the folder. Given a login, it
// asks for it (basic auth, 407 without it) before anything but a PURGE.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/temp_folder.h"

namespace velonix::testing {

inline constexpr const char* kSquid = "/usr/sbin/squid";
inline constexpr const char* kSquidBasicAuth = "/usr/lib/squid/basic_ncsa_auth";

// A login the squid asks for.
struct SquidLogin {
  std::string user;
  std::string password;
};

// Polls `condition` every 20 ms until it holds or the timeout passes.
inline bool SquidWaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Squid {
 public:
  // True when the program is there to start.
  static bool Installed() { return ::access(kSquid, X_OK) == 0; }
  // True when it can also ask for a login.
  static bool CanAskForLogin() { return Installed() && ::access(kSquidBasicAuth, X_OK) == 0; }
  explicit Squid(std::optional<SquidLogin> login = std::nullopt)
      : folder_(MakeTempFolder("velonix-squid")), login_(std::move(login)) {
    if (login_) WritePasswords();
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
      port_ = FreePort();
      if (!Start()) Stop();
    }
    if (pid_ < 0) throw std::runtime_error("squid did not start; see " + (folder_ / "cache.log").string());
  }
  ~Squid() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string AccessLog() const {
    std::ifstream in(folder_ / "access.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  bool Start() {
    const std::string dir = folder_.string();
    {
      std::ofstream conf(folder_ / "squid.conf");
      conf << "http_port 127.0.0.1:" << port_ << "\n"
           << "pid_filename " << dir << "/squid.pid\n"
           << "cache_log " << dir << "/cache.log\n"
           << "access_log " << dir << "/access.log\n"
           << "cache_store_log none\n"
           << "coredump_dir " << dir << "\n"
           << "cache_mem 32 MB\n"
           << "maximum_object_size_in_memory 4 MB\n"
           << "pinger_enable off\n"
           << "shutdown_lifetime 0 seconds\n"
           << "visible_hostname velonix-squid-test\n"
           << "acl PURGE method PURGE\n"
           << "http_access allow PURGE localhost\n"
           << "http_access deny PURGE\n";
      if (login_) {
        conf << "auth_param basic program " << kSquidBasicAuth << " " << dir << "/passwd\n"
             << "auth_param basic realm velonix-squid-test\n"
             << "acl login proxy_auth REQUIRED\n"
             << "http_access allow localhost login\n";
      } else {
        conf << "http_access allow localhost\n";
      }
      conf << "http_access deny all\n";
      if (::geteuid() == 0) {
        const passwd* user = ::getpwnam("proxy");
        if (!user) user = ::getpwnam("nobody");
        if (user) {
          conf << "cache_effective_user " << user->pw_name << "\n";
          [[maybe_unused]] int ignored = ::chown(dir.c_str(), user->pw_uid, user->pw_gid);
        }
      }
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const std::string log = dir + "/squid.out";
      std::FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out) ::dup2(::fileno(out), STDERR_FILENO);
      const std::string conf = dir + "/squid.conf";
      ::execl(kSquid, kSquid, "-N", "-f", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    return SquidWaitUntil(
               [&] {
                 int status = 0;
                 if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                   pid_ = -1;
                   return true;
                 }
                 return Accepts(port_);
               },
               std::chrono::seconds(30)) &&
           pid_ > 0;
  }

  // The password file basic_ncsa_auth reads: "user:" and an APR1 hash made
  // by openssl, readable by the user squid drops to.
  void WritePasswords() {
    const std::string command = "openssl passwd -apr1 -salt velonix '" + login_->password + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string hash;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe)) hash += chunk;
    if (::pclose(pipe) != 0 || hash.rfind("$apr1$", 0) != 0) throw std::runtime_error(command + " failed");
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    std::ofstream(folder_ / "passwd") << login_->user << ":" << hash << "\n";
    ::chmod((folder_ / "passwd").c_str(), 0644);
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    bool gone = SquidWaitUntil(
        [&] {
          int status = 0;
          return ::waitpid(pid_, &status, WNOHANG) == pid_;
        },
        std::chrono::seconds(10));
    if (!gone) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  std::filesystem::path folder_;
  std::optional<SquidLogin> login_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velonix::testing

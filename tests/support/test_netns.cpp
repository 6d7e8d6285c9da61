#include "support/test_netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

namespace velonix::testing {

namespace {

std::atomic<int> g_runs{0};

}  // namespace

TestHostNamespace::TestHostNamespace() {
  if (::geteuid() != 0) {
    reason_ = "needs root to make a network namespace";
    return;
  }
  if (std::system("ip -V >/dev/null 2>&1") != 0) {
    reason_ = "needs the `ip` tool (iproute2)";
    return;
  }
  lock_fd_ = ::open("/tmp/velonix-test-netns.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) {
    reason_ = "cannot take /tmp/velonix-test-netns.lock";
    return;
  }
  const std::string id = std::to_string(::getpid()) + "-" + std::to_string(g_runs++);
  name_ = "velonix-test-" + id;
  // Interface names are at most 15 bytes.
  const std::string tag = std::to_string(::getpid() % 100000) + std::to_string(g_runs.load() % 100);
  host_link_ = "vxh" + tag;
  const std::string inside_link = "vxn" + tag;
  const std::string in = "ip netns exec " + name_ + " ";
  const bool made = Run("ip netns add " + name_) &&
                    Run("ip link add " + host_link_ + " type veth peer name " + inside_link) &&
                    Run("ip link set " + inside_link + " netns " + name_) &&
                    // No IPv6 on the pair: nothing but our own IPv4 crosses it.
                    Run("sysctl -qw net.ipv6.conf." + host_link_ + ".disable_ipv6=1 || true") &&
                    Run(in + "sysctl -qw net.ipv6.conf." + inside_link + ".disable_ipv6=1 || true") &&
                    Run("ip addr add " + std::string(kHostAddress) + "/24 dev " + host_link_) &&
                    Run("ip link set " + host_link_ + " up") &&
                    Run(in + "ip addr add " + std::string(kInsideAddress) + "/24 dev " + inside_link) &&
                    Run(in + "ip link set " + inside_link + " up") && Run(in + "ip link set lo up");
  if (!made) {
    reason_ = "could not make the test network namespace (ip netns/veth refused)";
    Remove();
    return;
  }
  ready_ = true;
}

TestHostNamespace::~TestHostNamespace() {
  Remove();
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

bool TestHostNamespace::Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void TestHostNamespace::Remove() {
  // Deleting the namespace deletes its end of the pair, and with it ours.
  if (!name_.empty()) Run("ip netns del " + name_);
  if (!host_link_.empty()) Run("ip link del " + host_link_);
}

void TestHostNamespace::RunInside(const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      const std::string path = "/run/netns/" + name_;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open " + path);
      const int joined = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (joined != 0) throw std::runtime_error("setns failed for " + path);
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velonix::testing

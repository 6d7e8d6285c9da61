#include "support/test_netns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velonix::testing {

namespace {

// Held only while a run picks its subnet and puts its address on it.
constexpr const char* kLockPath = "/tmp/velonix-test-subnets.lock";
constexpr std::uint32_t kTestNet2 = 0xC6336400;  // 198.51.100.0/24
// The /30 at 198.51.100.0 is left out: older builds used .1 and .2 of it.
constexpr int kFirstSlot = 1;
constexpr int kSlots = 64;

std::atomic<int> g_made{0};

// Runs a program, quietly. Not system(): it ignores SIGINT while it waits,
// so an interrupt sent then would leave the run alive.
bool Run(std::initializer_list<std::string> command) {
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&quiet, 1, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

std::string Dotted(std::uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Best effort: a host without IPv6 has no such file.
void DisableIpv6(const std::string& link) {
  const std::string path = "/proc/sys/net/ipv6/conf/" + link + "/disable_ipv6";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const auto written = ::write(fd, "1", 1);
  ::close(fd);
}

// What a dead run left: namespaces named by older builds, and links of any
// build whose owner is gone (their kernel teardown may still be under way,
// in which case the delete just fails).
void RemoveLeftovers() {
  static const std::regex named("velonix-test-([0-9]+)-[0-9]+");
  static const std::regex owned_link("vxh([0-9]+)-[0-9]+");
  std::smatch m;
  if (DIR* dir = ::opendir("/run/netns")) {
    std::vector<std::string> dead;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (std::regex_match(name, m, named) && !Alive(std::stol(m[1].str()))) dead.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : dead) Run({"ip", "netns", "del", name});
  }
  // Links of this namespace (sysfs would show the one it was mounted in).
  if (struct if_nameindex* links = ::if_nameindex()) {
    std::vector<std::string> dead;
    for (const struct if_nameindex* l = links; l->if_index != 0; ++l) {
      const std::string name = l->if_name;
      if (std::regex_match(name, m, owned_link) && !Alive(std::stol(m[1].str()))) dead.push_back(name);
    }
    ::if_freenameindex(links);
    for (const auto& name : dead) Run({"ip", "link", "del", name});
  }
}

// The first /30 of TEST-NET-2 on which this namespace has no address, or -1.
int FreeSlot() {
  std::vector<bool> taken(kSlots, false);
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return -1;
  for (const ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if ((address & 0xFFFFFF00u) == kTestNet2) taken[(address & 0xFFu) / 4] = true;
  }
  ::freeifaddrs(all);
  for (int slot = kFirstSlot; slot < kSlots; ++slot)
    if (!taken[static_cast<std::size_t>(slot)]) return slot;
  return -1;
}

}  // namespace

TestHostNamespace::TestHostNamespace() {
  if (::geteuid() != 0) {
    reason_ = "needs root to make a network namespace";
    return;
  }
  if (!Run({"ip", "-V"})) {
    reason_ = "needs the `ip` tool (iproute2)";
    return;
  }
  ready_ = Make();
  if (!ready_) Remove();
}

TestHostNamespace::~TestHostNamespace() { Remove(); }

bool TestHostNamespace::Make() {
  // A thread of its own unshares, so that no other thread changes namespace.
  std::thread([this] {
    if (::unshare(CLONE_NEWNET) == 0) ns_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }).join();
  if (ns_fd_ < 0) {
    reason_ = "could not make a network namespace (unshare refused)";
    return false;
  }
  const std::string pid = std::to_string(::getpid());
  const std::string n = std::to_string(g_made++ % 1000);
  // Interface names are at most 15 bytes: "vxh" + 7 digits + "-" + 3.
  host_link_ = "vxh" + pid + "-" + n;
  inside_link_ = "vxn" + pid + "-" + n;
  {
    const int lock = ::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      if (lock >= 0) ::close(lock);
      reason_ = std::string("cannot take ") + kLockPath;
      return false;
    }
    RemoveLeftovers();
    const int slot = FreeSlot();
    const bool made =
        slot >= 0 && Run({"ip", "link", "add", host_link_, "type", "veth", "peer", "name", inside_link_,
                          "netns", "/proc/" + pid + "/fd/" + std::to_string(ns_fd_)});
    if (made) {
      const std::uint32_t base = kTestNet2 + static_cast<std::uint32_t>(slot) * 4;
      host_address_ = Dotted(base + 1);
      inside_address_ = Dotted(base + 2);
      // No IPv6 on the pair: nothing but our own IPv4 crosses it.
      DisableIpv6(host_link_);
    }
    const bool addressed = made && Run({"ip", "addr", "add", host_address_ + "/30", "dev", host_link_}) &&
                           Run({"ip", "link", "set", host_link_, "up"});
    ::close(lock);  // the address now marks the subnet as taken
    if (!addressed) {
      reason_ = slot < 0 ? "every test subnet of 198.51.100.0/24 is taken"
                         : "could not make the test veth pair (ip link/addr refused)";
      return false;
    }
  }
  bool inside = false;
  RunInside([&] {
    DisableIpv6(inside_link_);
    inside = Run({"ip", "addr", "add", inside_address_ + "/30", "dev", inside_link_}) &&
             Run({"ip", "link", "set", inside_link_, "up"}) && Run({"ip", "link", "set", "lo", "up"});
  });
  if (!inside) reason_ = "could not set up the inside of the test namespace";
  return inside;
}

void TestHostNamespace::Remove() {
  // Deleting our end deletes the other; the namespace goes with the
  // descriptor, once no thread of ours is in it.
  if (!host_address_.empty()) Run({"ip", "link", "del", host_link_});
  host_address_.clear();
  if (ns_fd_ >= 0) ::close(ns_fd_);
  ns_fd_ = -1;
}

void TestHostNamespace::RunInside(const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      // Programs it starts (`ip`) inherit this thread's namespace.
      if (::setns(ns_fd_, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed for the test namespace");
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velonix::testing

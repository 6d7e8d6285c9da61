// A "public" test host: a network namespace of the test's own, joined to this
// one by a veth pair on a /30 of TEST-NET-2 (198.51.100.0/24, which the
// prefetcher counts as public) that no other live run holds. Needs root and
// `ip`; Reason() says why when it could not be made.
//
// The namespace has no name in /run/netns: only this object's descriptor and
// the threads that joined it keep it, so the kernel removes it, and the veth
// pair with it, when the process ends on any path (a failure, the watchdog's
// abort, a signal, SIGKILL). The destructor removes the pair at once.
//
// Concurrent runs on one machine choose their /30 under a lock file, each a
// different one, and the longer prefix wins over any older /24 route, so one
// run's traffic never reaches another's host. Construction also removes what
// a dead run of an older build left behind: every /run/netns/velonix-test-
// <pid>-* and every vxh<pid>-* link whose pid is no longer alive.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velonix::testing {

class TestHostNamespace {
 public:
  // A public address that no test namespace uses, for tests that only need a
  // public literal and send nothing to it.
  static constexpr const char* kUnusedPublicAddress = "198.51.100.2";

  TestHostNamespace();
  ~TestHostNamespace();
  TestHostNamespace(const TestHostNamespace&) = delete;
  TestHostNamespace& operator=(const TestHostNamespace&) = delete;

  [[nodiscard]] bool Ready() const { return ready_; }
  [[nodiscard]] const std::string& Reason() const { return reason_; }
  // This side's address and the test host's, e.g. 198.51.100.5 and .6.
  [[nodiscard]] const std::string& HostAddress() const { return host_address_; }
  [[nodiscard]] const std::string& InsideAddress() const { return inside_address_; }
  // This side's end of the pair, "vxh<pid>-<n>".
  [[nodiscard]] const std::string& HostLink() const { return host_link_; }

  // Runs make() on a thread that has joined the namespace, so that sockets it
  // opens (and threads it starts) live there; returns what it made.
  template <class T, class Make>
  std::unique_ptr<T> MakeInside(Make make) {
    std::unique_ptr<T> made;
    RunInside([&] { made = make(); });
    return made;
  }
  void RunInside(const std::function<void()>& work);

 private:
  bool Make();
  void Remove();

  int ns_fd_ = -1;
  bool ready_ = false;
  std::string reason_;
  std::string host_address_;
  std::string inside_address_;
  std::string host_link_;
  std::string inside_link_;
};

}  // namespace velonix::testing

// A "public" test host: a network namespace of the test's own, joined to this
// one by a veth pair, 198.51.100.1/24 on this side and 198.51.100.2/24 inside
// (TEST-NET-2, which the prefetcher counts as public). Needs root and `ip`;
// Reason() says why when it could not be made. Removed in the destructor.
// Runs in parallel processes are serialised by a lock file, since the two
// addresses are the same for all.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velonix::testing {

class TestHostNamespace {
 public:
  static constexpr const char* kHostAddress = "198.51.100.1";
  static constexpr const char* kInsideAddress = "198.51.100.2";

  TestHostNamespace();
  ~TestHostNamespace();
  TestHostNamespace(const TestHostNamespace&) = delete;
  TestHostNamespace& operator=(const TestHostNamespace&) = delete;

  [[nodiscard]] bool Ready() const { return ready_; }
  [[nodiscard]] const std::string& Reason() const { return reason_; }
  [[nodiscard]] const std::string& Name() const { return name_; }

  // Runs make() on a thread that has joined the namespace, so that sockets it
  // opens live there; returns what it made.
  template <class T, class Make>
  std::unique_ptr<T> MakeInside(Make make) {
    std::unique_ptr<T> made;
    RunInside([&] { made = make(); });
    return made;
  }
  void RunInside(const std::function<void()>& work);

 private:
  bool Run(const std::string& command);
  void Remove();

  int lock_fd_ = -1;
  bool ready_ = false;
  std::string reason_;
  std::string name_;
  std::string host_link_;
};

}  // namespace velonix::testing

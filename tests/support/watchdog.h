// A hang in a test that waits on threads, sockets or a browser should fail
// with a message naming the test, not sit until ctest's timeout kills it.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/mutex.h"

namespace velonix::testing {

// Aborts the process with "watchdog: <test>: <what> did not finish within N s"
// on stderr unless destroyed within `seconds`.
class Watchdog {
 public:
  Watchdog(int seconds, std::string what);
  explicit Watchdog(std::chrono::seconds limit, std::string what = "the test")
      : Watchdog(static_cast<int>(limit.count()), std::move(what)) {}
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  Mutex mutex_;
  CondVar done_;
  bool finished_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// Arms a Watchdog of `seconds` around every test of the program.
void InstallTestWatchdog(int seconds);

}  // namespace velonix::testing

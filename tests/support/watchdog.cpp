#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace velonix::testing {
namespace {

std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "(no test)";
  return std::string(info->test_suite_name()) + "." + info->name();
}

class WatchdogListener : public ::testing::EmptyTestEventListener {
 public:
  explicit WatchdogListener(int seconds) : seconds_(seconds) {}
  void OnTestStart(const ::testing::TestInfo&) override {
    dog_ = std::make_unique<Watchdog>(seconds_, "the test");
  }
  void OnTestEnd(const ::testing::TestInfo&) override { dog_.reset(); }

 private:
  int seconds_;
  std::unique_ptr<Watchdog> dog_;
};

}  // namespace

Watchdog::Watchdog(int seconds, std::string what) {
  // The name is taken here, on the test's thread, while the test runs.
  std::string test = CurrentTestName();
  thread_ = std::thread([this, seconds, test = std::move(test), what = std::move(what)] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    MutexLock lock(mutex_);
    while (!finished_) {
      if (!done_.WaitUntil(mutex_, deadline)) break;
    }
    if (finished_) return;
    std::fprintf(stderr, "watchdog: %s: %s did not finish within %d s\n", test.c_str(), what.c_str(),
                 seconds);
    std::fflush(stderr);
    std::abort();
  });
}

Watchdog::~Watchdog() {
  {
    MutexLock lock(mutex_);
    finished_ = true;
  }
  done_.NotifyOne();
  thread_.join();
}

void InstallTestWatchdog(int seconds) {
  ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(seconds));
}

}  // namespace velonix::testing

#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velonix::testing {
namespace {

TEST(WatchdogDeathTest, AbortsWithTheTestNameWhenTheWorkOverruns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Watchdog dog(1, "the sleep");
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      "watchdog: WatchdogDeathTest\\.AbortsWithTheTestNameWhenTheWorkOverruns: the sleep did not finish "
      "within 1 s");
}

TEST(WatchdogTest, StaysQuietOnceDestroyedInTime) {
  { Watchdog dog(1, "nothing"); }
  // Had it stayed armed it would abort the program during this wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  SUCCEED();
}

}  // namespace
}  // namespace velonix::testing

// The main of the test programs: GoogleTest with a watchdog around every test.
// VELONIX_TEST_WATCHDOG_SECONDS is set per area in tests/CMakeLists.txt.
#include <gtest/gtest.h>

#include "support/watchdog.h"

#ifndef VELONIX_TEST_WATCHDOG_SECONDS
#define VELONIX_TEST_WATCHDOG_SECONDS 90
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  velonix::testing::InstallTestWatchdog(VELONIX_TEST_WATCHDOG_SECONDS);
  return RUN_ALL_TESTS();
}

// Ends the gui test program's QApplication after the last test.
#include "gui/window_qt_app.h"

#include <gtest/gtest.h>

namespace velonix::testing {
namespace {

class QtAppEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_test_app;
    g_test_app = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const kQtAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

}  // namespace
}  // namespace velonix::testing

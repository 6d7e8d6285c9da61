// A fresh VelonixModule wired to fakes: the browser windows, the Url menu, the
// Monitor tab, the shell, a capturing error box and a recording internet layer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/velonix_module.h"
#include "platform/fake/fake_browser.h"
#include "platform/fake/fake_views.h"
#include "platform/internet.h"
#include "platform/mutex.h"

namespace velonix::testing {

// The internet layer as far as the register and the error texts use it: it
// records cache removals and reports a settable last error. Transfers fail.
class RecordingInternet : public FailingInternet {
 public:
  std::uint32_t LastError = 0;

  std::vector<std::string> Deleted() const {
    MutexLock lock(mutex_);
    return deleted_;
  }

  bool DeleteUrlCacheEntry(const std::string& url) override {
    MutexLock lock(mutex_);
    deleted_.push_back(url);
    return false;  // as for a URL no longer in the cache
  }
  std::uint32_t GetLastError() override { return LastError; }

 private:
  mutable Mutex mutex_;
  std::vector<std::string> deleted_ GUARDED_BY(mutex_);
};

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() {
    m.Internet = &internet;
    m.ShellWindowsObject = &browser;
    m.Errors = &errors;
    m.Monitor = &monitor;
    m.Menu = &menu;
    m.Shell = &shell;
    // The program's first lists: the tests of its rules count on them.
    m.Types.SetTextFile("htm,html,shtml,asp,hts,htx");
    m.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
  }

  // The non-empty entries of a list, in index order.
  static std::vector<std::string> Used(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (!e.empty()) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Queue() const { return Used(m.Queue.LinkUrls()); }
  std::vector<std::string> Snapshot() const { return Used(m.PageSnapshot.entries()); }

  RecordingInternet internet;
  FakeBrowserWindows browser;
  FakeUrlMenu menu;
  FakeMonitorView monitor;
  FakeShellView shell;
  CapturingErrorSink errors;
  VelonixModule m;  // last: destroyed first
};

}  // namespace velonix::testing

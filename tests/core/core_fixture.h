// A fresh VelonixModule wired to fakes: the browser windows, the Url menu, the
// Monitor tab, the shell, a capturing error box and a recording internet layer.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/velonix_module.h"
#include "platform/fake/fake_browser.h"
#include "platform/fake/fake_views.h"

namespace velonix::testing {

// The internet layer as far as the register and the error texts use it: it
// records cache removals and reports a settable last error. Transfers fail.
class RecordingInternet : public InternetApi {
 public:
  std::uint32_t LastError = 0;

  std::vector<std::string> Deleted() const {
    std::lock_guard lock(mutex_);
    return deleted_;
  }

  InternetHandleValue InternetOpen(const std::string&, std::uint32_t, std::uint32_t) override { return 0; }
  InternetHandleValue InternetConnect(InternetHandleValue, const std::string&, std::uint16_t,
                                      std::uint32_t) override {
    return 0;
  }
  InternetHandleValue HttpOpenRequest(InternetHandleValue, const std::string&, const std::string&,
                                      const std::string&, std::uint32_t = 0) override {
    return 0;
  }
  bool HttpSendRequest(InternetHandleValue) override { return false; }
  bool HttpQueryInfo(InternetHandleValue, std::uint32_t, std::string&, std::size_t) override { return false; }
  bool InternetReadFile(InternetHandleValue, char*, std::uint32_t, std::uint32_t* read) override {
    if (read) *read = 0;
    return false;
  }
  bool InternetCloseHandle(InternetHandleValue) override { return true; }
  bool DeleteUrlCacheEntry(const std::string& url) override {
    std::lock_guard lock(mutex_);
    deleted_.push_back(url);
    return false;  // as for a URL no longer in the cache
  }
  std::uint32_t GetLastError() override { return LastError; }
  void SetStopCheck(InternetHandleValue, std::function<bool()>) override {}
  void SetPrefetchFor(InternetHandleValue, AddressScope) override {}
  AddressScope ServerScope(InternetHandleValue, const std::string&) override { return AddressScope::Public; }
  AddressScope ConnectedScope(InternetHandleValue) override { return AddressScope::Public; }
  std::uint64_t PrivateAddressRefusals() override { return 0; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> deleted_;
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

// A prefetch engine over the fake internet layer: the module with its file-type
// lists, an internet handle, the worker slots and a worker count, as start-up
// leaves them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/velonix_module.h"
#include "platform/error_sink.h"
#include "platform/fake/fake_internet.h"
#include "platform/fake/fake_views.h"
#include "platform/page_scopes.h"
#include "support/watchdog.h"

namespace velonix::testing {

inline constexpr auto kPatience = std::chrono::seconds(10);

// Polls `done` until it holds or `limit` passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  // `done` may take the engine lock: a deadlock there fails here, by name.
  Watchdog dog(static_cast<int>(std::chrono::ceil<std::chrono::seconds>(limit).count()) + 20,
               "waiting on the engine");
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class EngineTest : public ::testing::Test {
 protected:
  // Declared before the module: the workers use them until the module's
  // destructor has joined them.
  FakeInternet net;
  CapturingErrorSink errors;
  FakeMonitorView monitor;
  // Where the browser's pages came from, as the proxy records it.
  PageScopes scopes;
  VelonixModule module;

  EngineTest() {
    module.Internet = &net;
    module.PageScopeRecord = &scopes;
    module.Errors = &errors;
    module.Monitor = &monitor;
    module.Types.SetTextFile("htm,html,shtml,asp,hts,htx");
    module.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
    module.InternetHandle = net.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
  }

  // Start-up's steps for the engine: the slots, then the worker count.
  void Start(int threads = 5, bool debug = false) {
    if (debug) {
      module.DebugMode = true;
      module.SlotCount = 1;
    }
    module.CreateWorkerSlots();
    module.Slots.SetThreadCount(threads);
  }

  ThreadClass& Slot(int i) { return *module.Slots.WorkerSlot(i); }

  bool AllIdle() {
    for (int i = 1; i <= kMaxSlots; ++i) {
      if (module.Slots.WorkerSlot(i) && module.Slots.CheckBusyIEThread(i)) return false;
    }
    return true;
  }
  bool WaitAllIdle() {
    return WaitUntil([&] { return AllIdle(); });
  }

  // Runs dispatch passes, as the tick would, until the queue holds nothing and
  // every slot is idle.
  bool RunQueueDry() {
    return WaitUntil([&] {
      module.OnCacheChanged();
      if (!AllIdle()) return false;
      return module.Queue.LinkCount() == 0;
    });
  }

  // The state and URL of the queue entry holding url, "" when none.
  std::string StateOf(const std::string& url) {
    const std::vector<std::string> urls = module.Queue.LinkUrls();
    const std::vector<std::string> states = module.Queue.LinkStates();
    for (std::size_t k = 0; k < urls.size(); ++k) {
      if (urls[k] == url) return states[k];
    }
    return std::string();
  }

  // The register's used entries. Workers write it under the engine lock.
  std::vector<std::string> Registered() { return module.Register.Registered(); }
};

}  // namespace velonix::testing

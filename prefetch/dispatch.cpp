// Worker slots and dispatch: the pass that hands queued links to idle slots,
// and the start, test and stop of the workers. All of it runs on the main
// thread.
#include <algorithm>
#include <atomic>
#include <thread>

#include "app/velonix_module.h"

namespace velonix {

namespace {

// Process-wide thread identifiers; never 0, which marks an idle slot.
std::atomic<std::uint32_t> g_next_thread_id{0};

std::uint32_t NextThreadId() {
  for (;;) {
    const std::uint32_t id = g_next_thread_id.fetch_add(1) + 1;
    if (id != 0) return id;
  }
}

}  // namespace

bool VelonixModule::OnCacheChanged() {
  try {
    // The workers read the queue and the slot tables inside their wrappers.
    CriticalLock lock(Critical);
    const int count = std::min<int>(ThreadCount.load(), kMaxSlots);
    for (int i = 1; i <= count; ++i) {
      // Slots that were never created (debug mode after Ok raised the count).
      if (!WorkerSlots[i]) continue;
      if (CheckBusyIEThread(i)) continue;
      // A debug-mode run held back by Freeze keeps its link until it has run.
      if (DebugMode && Frozen.load() && WorkerSlots[i]->ThreadStatus.equals("START") &&
          !WorkerSlots[i]->ThreadUrl.empty()) {
        continue;
      }

      const std::size_t entries = std::min({LinkUrl.size(), LinkState.size(), LinkPage.size()});
      if (!SlotUrl[i].empty()) {
        for (std::size_t k = 0; k < entries; ++k) {
          if (LinkState[k] == "Load" && !LinkUrl[k].empty() && LinkUrl[k] == SlotUrl[i]) {
            LinkState[k].clear();
            LinkUrl.Set(k, std::string());
            LinkPage[k].clear();
            SlotUrl[i].clear();
            SlotPage[i].clear();
            break;
          }
        }
      }

      for (std::size_t k = 0; k < entries; ++k) {
        if (LinkState[k] == "Wait" && !LinkUrl[k].empty()) {
          SlotUrl[i] = LinkUrl[k];
          SlotPage[i] = LinkPage[k];
          LinkState[k] = "Load";
          TickAccumulators[0] = 5000;
          NavigateIEThread(i, SlotUrl[i]);
          break;
        }
      }
    }
    return true;
  } catch (...) {
    ReportError("OnCacheChanged");
    return false;
  }
}

void VelonixModule::NavigateIEThread(int slot, const std::string& url) {
  try {
    if (DebugMode && slot != 1) return;
    if (slot < 1 || slot > kMaxSlots || !WorkerSlots[slot]) return;
    ThreadClass& worker = *WorkerSlots[slot];
    if (worker.ThreadId.load(std::memory_order_acquire) != 0) return;

    worker.ThreadUrl.set(url);
    worker.ThreadStatus.set("START");
    // Debug mode runs slot 1 on the main thread, from the tick.
    if (DebugMode) return;

    // The previous run has made its last write (ThreadId is 0): this join only
    // waits for its thread to return.
    if (worker.ThreadHandler.joinable()) worker.ThreadHandler.join();
    worker.ThreadId.store(NextThreadId(), std::memory_order_release);
    try {
      worker.ThreadHandler = std::thread([this, &worker] { MainThreadFunction(worker); });
    } catch (...) {
      // No thread: the slot stays idle with "START"; the next pass retires the link.
      worker.ThreadId.store(0, std::memory_order_release);
    }
  } catch (...) {
    ReportError("NavigateIEThread");
  }
}

bool VelonixModule::CheckBusyIEThread(int slot) {
  try {
    if (slot < 1 || slot > kMaxSlots || !WorkerSlots[slot]) return false;
    return WorkerSlots[slot]->ThreadId.load(std::memory_order_acquire) != 0;
  } catch (...) {
    ReportError("CheckBusyIEThread");
    return false;
  }
}

void VelonixModule::StopIEThread(int slot) {
  try {
    const int count = std::min<int>(ThreadCount.load(), kMaxSlots);
    if (slot > 0 && slot <= count) {
      if (WorkerSlots[slot]) WorkerSlots[slot]->ThreadStatus.set("EXIT");
      return;
    }
    for (int i = 1; i <= count; ++i) {
      if (WorkerSlots[i]) WorkerSlots[i]->ThreadStatus.set("EXIT");
    }
  } catch (...) {
    ReportError("StopIEThread");
  }
}

void VelonixModule::SetThreadCount(int count) {
  try {
    StopIEThread(0);
  } catch (...) {
  }
  try {
    // The slot tables hold 20 slots; a count outside 0..20 would index past them.
    ThreadCount = std::clamp(count, 0, kMaxSlots);
  } catch (...) {
  }
}

std::uint32_t VelonixModule::MainThreadFunction(ThreadClass& slot) {
  try {
    slot.ThreadFunction();
    return 0xFFFFFFFFu;
  } catch (...) {
    // The box first: a worker's box waits for the main thread, which must not
    // be joining this thread meanwhile. Then never leave the slot busy behind
    // a run that is over.
    try {
      ReportError("MainThreadFunction");
    } catch (...) {
    }
    slot.ThreadId.store(0, std::memory_order_release);
    return 0;
  }
}

void VelonixModule::CreateWorkerSlots() {
  const int count = std::clamp(SlotCount, 0, kMaxSlots);
  const double limit = Settings.MaxByteFileSlide.load() / 5.0 * 1000.0;
  for (int i = 1; i <= count; ++i) {
    if (WorkerSlots[i]) continue;
    auto slot = std::make_unique<ThreadClass>(*this, Critical);
    slot->ThreadId = 0;
    slot->ThreadIndex = i;
    slot->ThreadUrl.set(std::string());
    slot->ThreadStatus.set("END");
    slot->ThreadMaxByteFile = limit;
    WorkerSlots[i] = std::move(slot);
  }
}

void VelonixModule::ShutdownEngine() {
  if (Internet != nullptr) {
    try {
      Internet->InternetCloseHandle(InternetHandle);
    } catch (...) {
    }
  }
  DeleteCacheFiles();
  // Busy workers are not waited for: the process ends right after. They are
  // told to stop, so that one still running ends at its next test instead of
  // reading on.
  const int count = std::clamp(SlotCount, 0, kMaxSlots);
  for (int i = 1; i <= count; ++i) {
    if (WorkerSlots[i] && WorkerSlots[i]->ThreadId.load() != 0) WorkerSlots[i]->ThreadStatus.set("EXIT");
  }
}

}  // namespace velonix

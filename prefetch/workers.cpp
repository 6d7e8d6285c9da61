// The worker slots: the start, test and stop of the workers, which run on the
// main thread, and the page of a slot, which a worker reads too.
#include "prefetch/workers.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/thread_name.h"
#include "prefetch/thread_status.h"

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

void Workers::NavigateIEThread(int slot, const std::string& url) {
  try {
    if (host_.IsDebugMode() && slot != 1) return;
    if (slot < 1 || slot > kMaxSlots || !WorkerSlots[slot]) return;
    ThreadClass& worker = *WorkerSlots[slot];
    if (worker.ThreadId.load(std::memory_order_acquire) != 0) return;

    worker.ThreadUrl.set(url);
    worker.ThreadStatus.set(kThreadStart);
    // Debug mode runs slot 1 on the main thread, from the tick.
    if (host_.IsDebugMode()) return;

    // The previous run has made its last write (ThreadId is 0): this join only
    // waits for its thread to return.
    if (worker.ThreadHandler.joinable()) worker.ThreadHandler.join();
    worker.ThreadId.store(NextThreadId(), std::memory_order_release);
    try {
      worker.ThreadHandler = std::thread([this, &worker] {
        NameThisThread("vx-worker");
        MainThreadFunction(worker);
      });
    } catch (...) {
      // No thread: the slot stays idle with "START"; the next pass retires the link.
      worker.ThreadId.store(0, std::memory_order_release);
    }
  } catch (...) {
    host_.ReportError("NavigateIEThread");
  }
}

bool Workers::CheckBusyIEThread(int slot) {
  try {
    if (slot < 1 || slot > kMaxSlots || !WorkerSlots[slot]) return false;
    return WorkerSlots[slot]->ThreadId.load(std::memory_order_acquire) != 0;
  } catch (...) {
    host_.ReportError("CheckBusyIEThread");
    return false;
  }
}

void Workers::StopIEThread(int slot) {
  try {
    const int count = std::min<int>(ThreadCount.load(), kMaxSlots);
    if (slot > 0 && slot <= count) {
      if (WorkerSlots[slot]) WorkerSlots[slot]->ThreadStatus.set(kThreadExit);
      return;
    }
    for (int i = 1; i <= count; ++i) {
      if (WorkerSlots[i]) WorkerSlots[i]->ThreadStatus.set(kThreadExit);
    }
  } catch (...) {
    host_.ReportError("StopIEThread");
  }
}

void Workers::SetThreadCount(int count) {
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

std::uint32_t Workers::MainThreadFunction(ThreadClass& slot) {
  try {
    slot.ThreadFunction();
    return 0xFFFFFFFFu;
  } catch (...) {
    // The box first: a worker's box waits for the main thread, which must not
    // be joining this thread meanwhile. Then never leave the slot busy behind
    // a run that is over.
    try {
      host_.ReportError("MainThreadFunction");
    } catch (...) {
    }
    slot.ThreadId.store(0, std::memory_order_release);
    return 0;
  }
}

void Workers::CreateSlots(int count, double limit) {
  count = std::clamp(count, 0, kMaxSlots);
  for (int i = 1; i <= count; ++i) {
    if (WorkerSlots[i]) continue;
    auto slot = std::make_unique<ThreadClass>(host_, critical_);
    slot->ThreadId = 0;
    slot->ThreadIndex = i;
    slot->ThreadUrl.set(std::string());
    slot->ThreadStatus.set(kThreadEnd);
    slot->ThreadMaxByteFile = limit;
    WorkerSlots[i] = std::move(slot);
  }
}

void Workers::StopAndJoinAll() {
  for (auto& slot : WorkerSlots) {
    if (slot) slot->ThreadStatus.set(kThreadExit);
  }
  for (auto& slot : WorkerSlots) {
    if (slot && slot->ThreadHandler.joinable()) slot->ThreadHandler.join();
  }
}

Workers::~Workers() { StopAndJoinAll(); }

ThreadClass* Workers::WorkerSlot(int slot) const {
  if (slot < 1 || slot > kMaxSlots) return nullptr;
  return WorkerSlots[static_cast<std::size_t>(slot)].get();
}

std::string Workers::GetPageBrowser(int slot) {
  CriticalLock lock(critical_);
  return GetPageBrowserLocked(slot);
}

std::string Workers::GetPageBrowserLocked(int slot) {
  try {
    if (slot < 0 || slot > kMaxSlots) throw std::out_of_range("Subscript out of range");
    return SlotPage[static_cast<std::size_t>(slot)];
  } catch (...) {
    host_.ReportError("GetPageBrowser");
    return std::string();
  }
}

std::string Workers::SlotUrlOf(int slot) const {
  CriticalLock lock(critical_);
  return SlotUrlOfLocked(slot);
}

std::string Workers::SlotUrlOfLocked(int slot) const { return SlotUrl.at(static_cast<std::size_t>(slot)); }

std::string Workers::SlotPageOf(int slot) const {
  CriticalLock lock(critical_);
  return SlotPage.at(static_cast<std::size_t>(slot));
}

void Workers::AssignSlot(int slot, const std::string& url, const std::string& page,
                         std::optional<AddressScope> above) {
  CriticalLock lock(critical_);
  AssignSlotLocked(slot, url, page, above);
}

void Workers::AssignSlotLocked(int slot, const std::string& url, const std::string& page,
                               std::optional<AddressScope> above) {
  const auto i = static_cast<std::size_t>(slot);
  SlotUrl.at(i) = url;
  SlotPage.at(i) = page;
  SlotAbove.at(i) = above;
}

std::optional<AddressScope> Workers::SlotAboveLocked(int slot) const {
  if (slot < 0 || slot > kMaxSlots) return AddressScope::Public;
  return SlotAbove[static_cast<std::size_t>(slot)];
}

void Workers::ClearSlotLocked(int slot) {
  if (slot < 1 || slot > kMaxSlots) return;
  SlotUrl[static_cast<std::size_t>(slot)].clear();
  SlotPage[static_cast<std::size_t>(slot)].clear();
  SlotAbove[static_cast<std::size_t>(slot)].reset();
}

void Workers::StopPageSlotsLocked(const std::string& page) {
  const int count = std::min(ThreadCount.load(), kMaxSlots);
  for (int slot = 1; slot <= count; ++slot) {
    if (SlotPage[static_cast<std::size_t>(slot)] == page) StopIEThread(slot);
  }
}

}  // namespace velonix

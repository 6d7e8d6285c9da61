// The dispatch pass, which hands queued links to idle slots, and the engine's
// start-up and shutdown. It spans the queue and the slots.
#include <algorithm>

#include "engine/velonix_module.h"

namespace velonix {

bool VelonixModule::OnCacheChanged() {
  try {
    // The workers read the queue and the slot tables inside their wrappers.
    CriticalLock lock(Critical);
    Queue.AssertLockHeld();
    Slots.AssertLockHeld();
    const int count = std::min<int>(Slots.ThreadCount.load(), kMaxSlots);
    for (int i = 1; i <= count; ++i) {
      // Slots that were never created (debug mode after Ok raised the count).
      if (!Slots.WorkerSlots[i]) continue;
      if (Slots.CheckBusyIEThread(i)) continue;
      // A debug-mode run held back by Freeze keeps its link until it has run.
      if (DebugMode && Frozen.load() && Slots.WorkerSlots[i]->ThreadStatus.equals("START") &&
          !Slots.WorkerSlots[i]->ThreadUrl.empty()) {
        continue;
      }

      const std::size_t entries =
          std::min({Queue.LinkUrl.size(), Queue.LinkState.size(), Queue.LinkPage.size()});
      if (!Slots.SlotUrl[i].empty()) {
        for (std::size_t k = 0; k < entries; ++k) {
          if (Queue.LinkState[k] == "Load" && !Queue.LinkUrl[k].empty() &&
              Queue.LinkUrl[k] == Slots.SlotUrl[i]) {
            Queue.LinkState[k].clear();
            Queue.LinkUrl.Set(k, std::string());
            Queue.LinkPage[k].clear();
            Slots.SlotUrl[i].clear();
            Slots.SlotPage[i].clear();
            break;
          }
        }
      }

      for (std::size_t k = 0; k < entries; ++k) {
        if (Queue.LinkState[k] == "Wait" && !Queue.LinkUrl[k].empty()) {
          Slots.SlotUrl[i] = Queue.LinkUrl[k];
          Slots.SlotPage[i] = Queue.LinkPage[k];
          Queue.LinkState[k] = "Load";
          TickAccumulators[0] = 5000;
          Slots.NavigateIEThread(i, Slots.SlotUrl[i]);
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

void VelonixModule::CreateWorkerSlots() {
  Slots.CreateSlots(SlotCount, Settings.MaxByteFileSlide.load() / 5.0 * 1000.0);
}

void VelonixModule::ShutdownEngine() {
  if (Internet != nullptr) {
    try {
      Internet->InternetCloseHandle(InternetHandle);
    } catch (...) {
    }
  }
  Register.DeleteCacheFiles();
  // Busy workers are not waited for: the process ends right after. They are
  // told to stop, so that one still running ends at its next test instead of
  // reading on.
  const int count = std::clamp(SlotCount, 0, kMaxSlots);
  for (int i = 1; i <= count; ++i) {
    if (Slots.WorkerSlots[i] && Slots.WorkerSlots[i]->ThreadId.load() != 0)
      Slots.WorkerSlots[i]->ThreadStatus.set("EXIT");
  }
}

long VelonixModule::InsertCacheLocked(const std::string& url, bool not_own_page) {
  // Called by a worker's wrapper, which holds the lock.
  Critical.AssertHeld();
  Register.AssertLockHeld();
  return Register.InsertCacheLocked(url, not_own_page);
}

std::string VelonixModule::GetPageBrowserLocked(int slot) {
  // Called by a worker's wrapper, which holds the lock.
  Critical.AssertHeld();
  Slots.AssertLockHeld();
  return Slots.GetPageBrowserLocked(slot);
}

void VelonixModule::ClearSlotLocked(int slot) {
  // Called on a worker's error path, which holds the lock.
  Critical.AssertHeld();
  Slots.AssertLockHeld();
  Slots.ClearSlotLocked(slot);
}

bool VelonixModule::IsTextFileLocked(const std::string& url) { return Types.IsTextFile(url); }

int VelonixModule::GetSettingsLocked(const std::string& name) {
  if (name == "LoadPageContents") return Settings.LoadPageContents.load() ? 1 : 0;
  return 0;
}

}  // namespace velonix

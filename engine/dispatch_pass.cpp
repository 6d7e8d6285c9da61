// The dispatch pass, which hands queued links to idle slots, and the engine's
// start-up and shutdown. It spans the queue and the slots.
#include <algorithm>

#include "engine/velonix_module.h"
#include "prefetch/thread_status.h"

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
      const ThreadClass* const slot = Slots.WorkerSlot(i);
      if (!slot) continue;
      if (Slots.CheckBusyIEThread(i)) continue;
      // A debug-mode run held back by Freeze keeps its link until it has run.
      if (DebugMode && Frozen.load() && slot->ThreadStatus.equals(kThreadStart) && !slot->ThreadUrl.empty()) {
        continue;
      }

      // The slot's last link is over: its loading entry goes, and the slot
      // forgets it.
      const std::string done = Slots.SlotUrlOfLocked(i);
      if (!done.empty() && Queue.RetireLinkLocked(done)) Slots.ClearSlotLocked(i);

      auto next = Queue.TakeNextLinkLocked();
      // A host kept out since its links were queued is not asked after all.
      while (next && Excluded.ExcludesUrl(next->url)) {
        Queue.RetireLinkLocked(next->url);
        next = Queue.TakeNextLinkLocked();
      }
      if (next) {
        Slots.AssignSlotLocked(i, next->url, next->page, next->above);
        TickAccumulators[0] = 5000;
        Slots.NavigateIEThread(i, next->url);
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
    ThreadClass* const slot = Slots.WorkerSlot(i);
    if (slot && slot->ThreadId.load() != 0) slot->ThreadStatus.set(kThreadExit);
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

AddressScope VelonixModule::PageScopeLocked(int slot) {
  // Called by a worker's wrapper, which holds the lock.
  Critical.AssertHeld();
  Slots.AssertLockHeld();
  const AddressScope own = ScopeOfPage(Slots.GetPageBrowserLocked(slot));
  const std::optional<AddressScope> above = Slots.SlotAboveLocked(slot);
  return above ? MostRestrictive(*above, own) : own;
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

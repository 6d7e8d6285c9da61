#include <stdexcept>

#include "app/velonix_module.h"

namespace velonix {

std::string VelonixModule::GetPageBrowser(int slot) {
  try {
    CriticalLock lock(Critical);
    return GetPageBrowserBody(slot);
  } catch (...) {
    ReportError("GetPageBrowser");
    return std::string();
  }
}

std::string VelonixModule::GetPageBrowserLocked(int slot) {
  // Called by a worker's wrapper, which holds the lock.
  Critical.AssertHeld();
  try {
    return GetPageBrowserBody(slot);
  } catch (...) {
    ReportError("GetPageBrowser");
    return std::string();
  }
}

std::string VelonixModule::GetPageBrowserBody(int slot) {
  if (slot < 0 || slot > kMaxSlots) throw std::out_of_range("Subscript out of range");
  return SlotPage[static_cast<std::size_t>(slot)];
}

void VelonixModule::ClearSlotLocked(int slot) {
  // Called on a worker's error path, which holds the lock.
  Critical.AssertHeld();
  if (slot < 1 || slot > kMaxSlots) return;
  SlotUrl[static_cast<std::size_t>(slot)].clear();
  SlotPage[static_cast<std::size_t>(slot)].clear();
}

int VelonixModule::GetSettingsLocked(const std::string& name) {
  if (name == "LoadPageContents") return Settings.LoadPageContents.load() ? 1 : 0;
  return 0;
}

}  // namespace velonix

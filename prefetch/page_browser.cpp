#include <stdexcept>

#include "prefetch/worker_slots.h"

namespace velonix {

std::string Workers::GetPageBrowser(int slot) {
  try {
    CriticalLock lock(critical_);
    return GetPageBrowserBody(slot);
  } catch (...) {
    host_.ReportError("GetPageBrowser");
    return std::string();
  }
}

std::string Workers::GetPageBrowserLocked(int slot) {
  try {
    return GetPageBrowserBody(slot);
  } catch (...) {
    host_.ReportError("GetPageBrowser");
    return std::string();
  }
}

std::string Workers::GetPageBrowserBody(int slot) {
  if (slot < 0 || slot > kMaxSlots) throw std::out_of_range("Subscript out of range");
  return SlotPage[static_cast<std::size_t>(slot)];
}

void Workers::ClearSlotLocked(int slot) {
  if (slot < 1 || slot > kMaxSlots) return;
  SlotUrl[static_cast<std::size_t>(slot)].clear();
  SlotPage[static_cast<std::size_t>(slot)].clear();
}

}  // namespace velonix

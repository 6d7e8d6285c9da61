#include <mutex>
#include <stdexcept>

#include "app/velonix_module.h"

namespace velonix {

std::string VelonixModule::GetPageBrowser(int slot) {
  try {
    std::lock_guard lock(Critical);
    if (slot < 0 || slot > kMaxSlots) throw std::out_of_range("Subscript out of range");
    return SlotPage[static_cast<std::size_t>(slot)];
  } catch (...) {
    ReportError("GetPageBrowser");
    return std::string();
  }
}

}  // namespace velonix

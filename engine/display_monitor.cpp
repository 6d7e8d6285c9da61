#include <algorithm>
#include <string>
#include <vector>

#include "cache/http_file_name.h"
#include "engine/velonix_module.h"

namespace velonix {

namespace {

constexpr std::size_t kLastQueueLine = 250;

}  // namespace

void VelonixModule::DisplayMonitor() {
  try {
    if (!Monitor || !Monitor->MonitorShown()) return;
    Monitor->ClearQueueList();
    // The waiting links are copied under the lock, like every read of the
    // queue; the lines are made and shown after it is left.
    std::vector<std::string> waiting;
    {
      CriticalLock lock(Critical);
      Queue.AssertLockHeld();
      for (std::size_t i = 0; i <= kLastQueueLine && i < Queue.LinkState.size() && i < Queue.LinkUrl.size();
           ++i) {
        if (Queue.LinkState[i] == "Wait") waiting.push_back(Queue.LinkUrl[i]);
      }
    }
    for (const std::string& url : waiting) Monitor->AddQueueLine("Wait " + GetHttpFileName(url, Errors));
    Monitor->ClearThreadList();
    const int slots = std::min(Slots.ThreadCount.load(), kMaxSlots);
    for (int s = 1; s <= slots; ++s) {
      // Debug mode creates slot 1 only.
      const ThreadClass* slot = Slots.WorkerSlots[static_cast<std::size_t>(s)].get();
      if (!slot) continue;
      const std::uint32_t id = slot->ThreadId.load();
      const std::string url = slot->ThreadUrl.get();
      const std::string status = slot->ThreadStatus.get();
      if (status == "EXECUTING" && !url.empty() && id != 0) {
        Monitor->AddThreadLine("Load " + GetHttpFileName(url, Errors) + " (" +
                               std::to_string(slot->ThreadByteSec.load()) + " byte/sec)");
      }
    }
  } catch (...) {
    ReportError("DisplayMonitor");
  }
}

}  // namespace velonix

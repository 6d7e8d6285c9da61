#include <algorithm>
#include <string>
#include <vector>

#include "cache/http_file_name.h"
#include "engine/velonix_module.h"
#include "harvest/link_states.h"
#include "prefetch/thread_status.h"

namespace velonix {

namespace {

constexpr std::size_t kLastQueueLine = 250;

}  // namespace

void VelonixModule::DisplayMonitor() {
  try {
    if (!Monitor || !Monitor->MonitorShown()) return;
    Monitor->ClearQueueList();
    // Copied under the lock; the lines are made and shown after it is left.
    const std::vector<std::string> waiting = Queue.WaitingUrls(kLastQueueLine);
    for (const std::string& url : waiting)
      Monitor->AddQueueLine(std::string(kLinkWait) + " " + GetHttpFileName(url, Errors));
    Monitor->ClearThreadList();
    // One more: the extra slot of the link under the pointer, while it runs.
    const int slots = std::min(Slots.ThreadCount.load() + 1, kMaxSlots);
    for (int s = 1; s <= slots; ++s) {
      // Debug mode creates slot 1 only.
      const ThreadClass* slot = Slots.WorkerSlot(s);
      if (!slot) continue;
      const std::uint32_t id = slot->ThreadId.load();
      const std::string url = slot->ThreadUrl.get();
      const std::string status = slot->ThreadStatus.get();
      if (status == kThreadExecuting && !url.empty() && id != 0) {
        Monitor->AddThreadLine(std::string(kLinkLoad) + " " + GetHttpFileName(url, Errors) + " (" +
                               std::to_string(slot->ThreadByteSec.load()) + " byte/sec)");
      }
    }
  } catch (...) {
    ReportError("DisplayMonitor");
  }
}

}  // namespace velonix

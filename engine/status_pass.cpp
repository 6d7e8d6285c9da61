// The status lines: the figures of the layers, the snapshot, the queue and the
// drop counts, shown only when they changed.
#include "engine/velonix_module.h"

namespace velonix {

StatusFigures VelonixModule::CollectStatus() {
  StatusFigures figures;
  if (Layers) figures.layers = Layers->Figures();
  for (const std::string& page : PageSnapshot.entries()) figures.pages_open += page.empty() ? 0 : 1;
  figures.links_waiting = Queue.WaitingCount();
  for (std::size_t r = 0; r < kDropReasons; ++r) figures.dropped[r] = DroppedLinks[r].load();
  return figures;
}

void VelonixModule::RefreshStatus(bool force) {
  try {
    if (!Status) return;
    StatusFigures figures = CollectStatus();
    if (!force && ShownStatus && *ShownStatus == figures) return;
    Status->ShowStatus(StatusLines(figures), StatusTipLine(figures));
    ShownStatus = std::move(figures);
  } catch (...) {
    ReportError("RefreshStatus");
  }
}

void VelonixModule::CountDroppedLink(DropReason reason) {
  const auto r = static_cast<std::size_t>(reason);
  if (r < kDropReasons) DroppedLinks[r].fetch_add(1);
}

}  // namespace velonix

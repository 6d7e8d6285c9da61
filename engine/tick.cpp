#include <algorithm>

#include "engine/velonix_module.h"

namespace velonix {

namespace {

constexpr std::int32_t kTimerInterval = 250;
constexpr std::int32_t kMonitorPeriod = 5000;
constexpr std::int32_t kFirstRunDelay = 10000;
constexpr std::int32_t kStatusPeriod = 1000;

}  // namespace

void VelonixModule::IETimer_Timer() {
  try {
    // The interval is added, not the time measured; a reached threshold goes
    // back to 0, so periods round up to whole ticks.
    TickAccumulators[0] += kTimerInterval;
    TickAccumulators[3] += kTimerInterval;
    TickAccumulators[7] += kTimerInterval;

    // The owner hands each pointer report over at once; a tick picks up one
    // that came while the main thread was busy.
    OnPointerLink();

    if (OpenPages.PendingUrlIndex >= 0 && OpenPages.PendingUrlIndex < kUrlMenuEntries) {
      OpenPages.ActivateUrlWindow(OpenPages.PendingUrlIndex);
      OpenPages.PendingUrlIndex = -1;
    }

    if (TickAccumulators[0] >= kMonitorPeriod) {
      TickAccumulators[0] = 0;
      DisplayMonitor();
    }

    // Cheap when nothing changed: the figures are compared, nothing is drawn.
    StatusAccumulator += kTimerInterval;
    if (StatusAccumulator >= kStatusPeriod) {
      StatusAccumulator = 0;
      RefreshStatus();
    }

    if (TickAccumulators[3] >= kFirstRunDelay) {
      TickAccumulators[3] = 0;
      if (FirstRun) {
        FirstRun = false;
        if (Shell) {
          Shell->DisplayWebPage(LocalReadmeUrl);
          Shell->MaximizeMainWindow();
        }
      }
    }

    // The slider's value now, so a moved slider applies before Ok.
    if (TickAccumulators[7] >= Settings.MsecRefreshSlide.load()) {
      TickAccumulators[7] = 0;
      OnTimerCache();
      if (Queue.CheckCountLink()) OnCacheChanged();
      if (Queue.CheckCountLink() && DebugMode && Slots.WorkerSlot(1))
        Slots.MainThreadFunction(*Slots.WorkerSlot(1));
    }
  } catch (...) {
    ReportError("timer event");
  }
}

int VelonixModule::TicksUntilDue() const {
  if (OpenPages.PendingUrlIndex >= 0) return 1;
  // Ticks until an accumulator that starts at `at` reaches `period`.
  const auto until = [](std::int32_t at, std::int32_t period) {
    const std::int32_t left = period - at;
    return left <= kTimerInterval ? 1 : (left + kTimerInterval - 1) / kTimerInterval;
  };
  int due = kMaxTicksAsleep;
  due = std::min(due, until(TickAccumulators[0], kMonitorPeriod));
  due = std::min(due, until(StatusAccumulator, kStatusPeriod));
  if (FirstRun) due = std::min(due, until(TickAccumulators[3], kFirstRunDelay));
  due = std::min(due, until(TickAccumulators[7], Settings.MsecRefreshSlide.load()));
  return std::max(due, 1);
}

}  // namespace velonix

#include "engine/velonix_module.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "prefetch/error_texts.h"

namespace velonix {

namespace {

double LocalSecondsSinceMidnight() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  const double fraction = duration<double>(now - system_clock::from_time_t(t)).count();
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + fraction;
}

}  // namespace

VelonixModule::VelonixModule() : SecondsSinceMidnight(LocalSecondsSinceMidnight) {}

void VelonixModule::SetScreen(const ScreenMetrics& screen) {
  const ScreenMetrics defaults;
  const auto usable = [](double value) { return std::isfinite(value) && value > 0; };
  device_pixel_ratio_ =
      usable(screen.device_pixel_ratio) ? screen.device_pixel_ratio : defaults.device_pixel_ratio;
  viewport_width_ = usable(screen.viewport_width) ? screen.viewport_width : defaults.viewport_width;
}

ScreenMetrics VelonixModule::Screen() const {
  ScreenMetrics screen;
  screen.device_pixel_ratio = device_pixel_ratio_.load();
  screen.viewport_width = viewport_width_.load();
  return screen;
}

void VelonixModule::WriteLogLine(const std::string& line) {
  if (LogLine) {
    LogLine(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// The workers call back into this object: they are stopped and joined before
// any part goes.
VelonixModule::~VelonixModule() { Slots.StopAndJoinAll(); }

void VelonixModule::ReportError(std::string_view label) { ReportErrorTo(Errors, label); }

std::string VelonixModule::GetDllError() {
  try {
    if (!Internet) return std::string();
    // The code is a signed 32-bit number: one with the top bit set is
    // negative and has no text.
    return InternetErrorText(static_cast<std::int32_t>(Internet->GetLastError()));
  } catch (...) {
    ReportError("GetDllError");
    return std::string();
  }
}

}  // namespace velonix

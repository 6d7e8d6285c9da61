#include "engine/velonix_module.h"

#include <chrono>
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

#include "app/velonix_module.h"

#include <chrono>
#include <ctime>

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

VelonixModule::~VelonixModule() {
  for (auto& slot : WorkerSlots) {
    if (slot) slot->ThreadStatus.set("EXIT");
  }
  for (auto& slot : WorkerSlots) {
    if (slot && slot->ThreadHandler.joinable()) slot->ThreadHandler.join();
  }
}

void VelonixModule::ReportError(std::string_view label) { ReportErrorTo(Errors, label); }

}  // namespace velonix

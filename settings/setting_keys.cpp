#include "settings/setting_keys.h"

#include <algorithm>

#include "settings/registry_procedures.h"

namespace velonix {

std::optional<int> ControlValueFromStored(const SettingKey& key, std::string_view text) {
  const std::optional<double> number = ParseDecimal(text);
  if (!number) return std::nullopt;
  double value = *number;
  if (key.control == SettingControl::MaxByteFileSlide) value *= 5;
  value = RoundHalfEven(value);
  // A hand-edited or foreign file may hold anything; the control's range is
  // what the program can work with.
  value = std::clamp(value, static_cast<double>(key.minimum), static_cast<double>(key.maximum));
  return static_cast<int>(value);
}

std::string StoredTextFromControl(const SettingKey& key, int value) {
  if (key.control == SettingControl::MaxByteFileSlide) {
    return std::to_string(static_cast<long long>(RoundHalfEven(value / 5.0)));
  }
  return std::to_string(value);
}

std::string SliderCaption(SettingControl slider, int value) {
  switch (slider) {
    case SettingControl::ThreadSlide:
      return "Concurrent Threads: " + std::to_string(value);
    case SettingControl::MsecRefreshSlide:
      return "Msec Refresh: " + std::to_string(value);
    case SettingControl::MaxByteFileSlide:
      return "Max KBytes Files: " + std::to_string(static_cast<long long>(RoundHalfEven(value / 5.0)));
    default:
      return std::string();
  }
}

}  // namespace velonix

#include "settings/setting_keys.h"

#include <algorithm>

#include "settings/registry_procedures.h"

namespace velonix {

std::string FileTypesProblem(std::string_view text) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '+' || c == '~';
  };
  std::size_t endings = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(start, end - start);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!entry.empty()) {
      for (const char c : entry) {
        if (!allowed(c))
          return "the ending \"" + std::string(entry.substr(0, 40)) + "\" is no file-name ending";
      }
      ++endings;
    }
    start = end + 1;
  }
  if (endings == 0) return "it names no file-name ending";
  return std::string();
}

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

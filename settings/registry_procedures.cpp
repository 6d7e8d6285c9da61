#include "settings/registry_procedures.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace velonix {

namespace {

constexpr std::uint32_t kQueryBufferSize = 255;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the decimal number at text[pos] (sign, digits, fraction,
// exponent); 0 when there is none.
std::size_t ScanNumber(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && IsDigit(text[j])) {
      while (j < text.size() && IsDigit(text[j])) ++j;
      i = j;
    }
  }
  return i - pos;
}

// Converts a scanned number; from_chars is locale-independent, which matters
// once Qt has set the user's locale.
double ConvertNumber(std::string_view number) {
  bool negative = false;
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
    negative = number[0] == '-';
    number.remove_prefix(1);
  }
  double value = 0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too small to matter or too large for any 32-bit range: the sign of an
    // exponent tells which.
    const auto e = number.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < number.size() && number[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -value : value;
}

}  // namespace

double LeadingNumber(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  const std::size_t length = ScanNumber(text, pos);
  if (length == 0) return 0;
  return ConvertNumber(text.substr(pos, length));
}

std::optional<double> ParseDecimal(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  const std::size_t length = ScanNumber(text, pos);
  if (length == 0) return std::nullopt;
  std::size_t end = pos + length;
  while (end < text.size() && IsBlank(text[end])) ++end;
  if (end != text.size()) return std::nullopt;
  return ConvertNumber(text.substr(pos, length));
}

double RoundHalfEven(double value) {
  if (!std::isfinite(value)) return value;
  const double floor = std::floor(value);
  const double fraction = value - floor;
  if (fraction > 0.5) return floor + 1;
  if (fraction < 0.5) return floor;
  return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1;
}

void SysRegistryModule::CloseQuietly(HKEY key) {
  if (key == 0) return;
  try {
    registry_.RegCloseKey(key);
  } catch (...) {
  }
}

void SysRegistryModule::Report(std::string_view label) {
  if (errors_ != nullptr) errors_->ShowError(ErrorMessage(CurrentErrorDescription(), label));
}

std::string SysRegistryModule::GetValueRegistry(HKEY hive, std::string_view path, std::string_view name,
                                                std::string_view default_value) {
  HKEY key = 0;
  try {
    std::array<std::uint8_t, kQueryBufferSize> buffer{};
    std::uint32_t size = kQueryBufferSize;
    // Not tested: a key that did not open makes the query fail.
    registry_.RegOpenKeyEx(hive, path, 0, KEY_QUERY_VALUE, &key);
    std::uint32_t type = 0;
    // Also the test that the value exists and fits in 255 bytes.
    RegStatus status = registry_.RegQueryValueEx(key, name, &type, buffer.data(), &size);
    RegistryValue value;
    if (status == ERROR_SUCCESS) status = QueryRegistryValue(key, name, value);
    const HKEY open = key;
    key = 0;
    if (open != 0) registry_.RegCloseKey(open);
    if (status != ERROR_SUCCESS) return std::string(default_value);
    if (value.type == REG_DWORD) return std::to_string(value.number);
    const auto zero = value.text.find('\0');
    return zero == std::string::npos ? value.text : value.text.substr(0, zero);
  } catch (...) {
    CloseQuietly(key);
    Report("get value registry");
    return std::string();
  }
}

// No handler of its own: an unexpected error reaches the caller's.
RegStatus SysRegistryModule::QueryRegistryValue(HKEY key, std::string_view name, RegistryValue& value) {
  value = RegistryValue{};
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  RegStatus status = registry_.RegQueryValueEx(key, name, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  if (type == REG_SZ) {
    std::vector<std::uint8_t> data(size);
    std::uint32_t read = size;
    status = registry_.RegQueryValueEx(key, name, &type, data.empty() ? nullptr : data.data(), &read);
    if (status == ERROR_SUCCESS) {
      value.type = REG_SZ;
      value.text.assign(reinterpret_cast<const char*>(data.data()), std::min(read, size));
    }
    return status;
  }
  if (type == REG_DWORD) {
    std::array<std::uint8_t, 4> data{};
    std::uint32_t read = static_cast<std::uint32_t>(data.size());
    status = registry_.RegQueryValueEx(key, name, &type, data.data(), &read);
    if (status == ERROR_SUCCESS && read != data.size()) status = ERROR_INVALID_PARAMETER;
    if (status == ERROR_SUCCESS) {
      value.type = REG_DWORD;
      value.number = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                     static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    }
    return status;
  }
  return -1;
}

bool SysRegistryModule::SetValueRegistry(HKEY hive, std::string_view path, std::string_view name,
                                         std::string_view text, std::uint32_t type) {
  HKEY key = 0;
  try {
    std::vector<std::uint8_t> data;
    if (type == REG_DWORD) {
      const double number = RoundHalfEven(LeadingNumber(text));
      // A DWORD holds either reading of 32 bits; anything larger cannot be
      // stored without losing it.
      if (!(number >= -2147483648.0 && number <= 4294967295.0)) {
        throw std::overflow_error("Overflow: " + std::string(text) + " does not fit in 32 bits");
      }
      const auto bits = number < 0 ? static_cast<std::uint32_t>(static_cast<std::int64_t>(number))
                                   : static_cast<std::uint32_t>(number);
      data = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
              static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    } else {
      data.assign(text.begin(), text.end());
      data.push_back(0);
    }
    registry_.RegCreateKeyEx(hive, path, 0, "", REG_OPTION_NON_VOLATILE, KEY_ALL_BUT_SECURITY, &key, nullptr);
    const RegStatus status =
        registry_.RegSetValueEx(key, name, 0, type, data.data(), static_cast<std::uint32_t>(data.size()));
    const HKEY open = key;
    key = 0;
    if (open != 0) registry_.RegCloseKey(open);
    return status == ERROR_SUCCESS;
  } catch (...) {
    CloseQuietly(key);
    Report("set value registry");
    return false;
  }
}

std::string SysRegistryModule::GetCacheRegistry() {
  try {
    return GetValueRegistry(HKEY_CURRENT_USER, kInternetSettingsKey, kSyncModeValue, "0");
  } catch (...) {
    Report("get cache registry");
    return std::string();
  }
}

bool SysRegistryModule::SetCacheRegistry(std::int64_t mode) {
  try {
    return SetValueRegistry(HKEY_CURRENT_USER, kInternetSettingsKey, kSyncModeValue, std::to_string(mode),
                            REG_DWORD);
  } catch (...) {
    Report("set cache registry");
    return false;
  }
}

bool SysRegistryModule::DowngradeCacheModeAtStartUp() {
  // Compared as a number, so "3" stored as text counts too; a value that is no
  // number at all is somebody else's and stays.
  const std::optional<double> mode = ParseDecimal(GetCacheRegistry());
  if (!mode || *mode != 3.0) return false;
  return SetCacheRegistry(2);
}

int SysRegistryModule::ProxyCacheMode() {
  const std::string text = GetValueRegistry(HKEY_CURRENT_USER, kInternetSettingsKey, kSyncModeValue, "");
  const std::optional<double> mode = ParseDecimal(text);
  if (!mode || *mode < 0 || *mode > 1e6 || *mode != std::floor(*mode)) return 2;
  return static_cast<int>(*mode);
}

}  // namespace velonix

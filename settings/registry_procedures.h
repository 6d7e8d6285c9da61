// SysRegistryModule: the program's registry procedures and the browser cache
// mode value "SyncMode" that the built-in proxy follows.
//
// Each procedure guards its body with one handler: an unexpected error (an
// exception out of the registry layer) is reported to the ErrorSink as
// "Error '...' in <label> function" and the procedure returns its default
// result. QueryRegistryValue reports nothing and returns a status code.
//
// Thread-safe when the Registry and the ErrorSink are (RegistryFile and the
// GUI's sink are): the proxy reads the cache mode from its own threads. The
// module owns neither.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_sink.h"
#include "platform/registry.h"

namespace velonix {

inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr std::string_view kSyncModeValue = "SyncMode";

// The value QueryRegistryValue hands out: text (as stored, terminating zero
// included) for REG_SZ, a number for REG_DWORD.
struct RegistryValue {
  std::uint32_t type = REG_NONE;
  std::string text;
  std::uint32_t number = 0;
};

class SysRegistryModule {
 public:
  // errors may be null: messages are then dropped.
  SysRegistryModule(Registry& registry, ErrorSink* errors) : registry_(registry), errors_(errors) {}

  // The value as text: REG_SZ without its terminating zero, REG_DWORD as its
  // decimal text; `default_value` when it is missing, of another type, or
  // larger than 255 bytes. "" after an unexpected error.
  std::string GetValueRegistry(HKEY hive, std::string_view path, std::string_view name,
                               std::string_view default_value);

  // Reads one value of an open key; returns the status of the last registry
  // call, or -1 for a type other than REG_SZ and REG_DWORD.
  RegStatus QueryRegistryValue(HKEY key, std::string_view name, RegistryValue& value);

  // Writes `text` as a value: type 4 (REG_DWORD) stores the number at the
  // start of the text, rounded (halves to even), as 4 little-endian bytes; any
  // other type stores the text and one zero byte. True when written. A number
  // that does not fit in 32 bits is an error (reported, nothing written).
  bool SetValueRegistry(HKEY hive, std::string_view path, std::string_view name, std::string_view text,
                        std::uint32_t type);

  // "SyncMode" under HKEY_CURRENT_USER\...\Internet Settings as text; "0" when
  // it cannot be read.
  std::string GetCacheRegistry();
  // Writes "SyncMode" as a REG_DWORD; true when written.
  bool SetCacheRegistry(std::int64_t mode);

  // Start-up's cache-mode step: when "SyncMode" reads as the number 3, writes
  // 2. A value that is not a number is left alone. True when 2 was written.
  bool DowngradeCacheModeAtStartUp();

  // The mode the built-in proxy follows, read at each request: the number
  // "SyncMode" holds (3, 2, 0, ...), or 2 (once per session) when no mode is
  // set or it is not a number. A missing value must not mean "never ask the
  // origin": on a fresh install that would serve stored pages for ever, while
  // once per session still serves what this run prefetched at once.
  int ProxyCacheMode();

 private:
  void Report(std::string_view label);
  void CloseQuietly(HKEY key);

  Registry& registry_;
  ErrorSink* errors_;
};

// The number at the start of `text` (leading blanks skipped, optional sign,
// digits, fraction, exponent); 0 when there is none.
double LeadingNumber(std::string_view text);

// The whole of `text` as a decimal number (surrounding blanks allowed); empty
// when it is not one. Out-of-range magnitudes come back as +/-infinity.
std::optional<double> ParseDecimal(std::string_view text);

// Nearest integer, halves to the even neighbour.
double RoundHalfEven(double value);

}  // namespace velonix

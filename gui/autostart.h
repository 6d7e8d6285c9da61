// The "Start with the desktop" switch: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/velonix.desktop (~/.config/autostart/ without
// it), which the desktop reads when the user logs in. On means the entry is
// there and not hidden (Hidden=true is how a desktop switches one off).
#pragma once

#include <filesystem>
#include <string>

namespace velonix {

std::filesystem::path DefaultAutostartFile();

[[nodiscard]] bool AutostartEnabled(const std::filesystem::path& file);

// The entry that starts `program` (an absolute path).
std::string AutostartEntry(const std::string& program);

// `program` as one word of a desktop entry's Exec line (quoted when needed).
std::string DesktopExecWord(const std::string& program);

// Writes or removes the entry; empty on success, else what went wrong, in
// plain words.
std::string EnableAutostart(const std::filesystem::path& file, const std::string& program);
std::string DisableAutostart(const std::filesystem::path& file);

}  // namespace velonix

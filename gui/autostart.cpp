/*
 * Turns login start on and off through one desktop entry file, which is the only place the setting
 * is kept. Enabling builds the entry text, with the program path escaped for its Exec line, and
 * puts it in place through a temporary neighbour; the query reads the file back. Enabling and
 * disabling report failure as text, and an empty string means success.
 */
#include "gui/autostart.h"

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

namespace velonix {

namespace {

std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::filesystem::path DefaultAutostartFile() {
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is ignored, as the base directory rules require, and HOME is tried
  // next.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::filesystem::path(home) / ".config";
  } else {
    config = std::filesystem::temp_directory_path();
  }
  return config / "autostart" / "velonix.desktop";
}

// A file that cannot be opened counts as off. One that opens counts as on unless its [Desktop
// Entry] group says Hidden=true, so even an empty file is on.
bool AutostartEnabled(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return false;
  bool in_entry = false;
  for (std::string line; std::getline(in, line);) {
    const std::string text = Trimmed(line);
    if (text.starts_with('[')) {
      in_entry = text == "[Desktop Entry]";
    } else if (in_entry && text.starts_with("Hidden")) {
      // The prefix test also lets through keys such as "HiddenX", so the whole key is compared
      // here. Spaces around "=" don't matter: "Hidden = true" switches the entry off.
      const auto eq = text.find('=');
      if (eq != std::string::npos && Trimmed(std::string_view(text).substr(0, eq)) == "Hidden" &&
          Trimmed(std::string_view(text).substr(eq + 1)) == "true")
        return false;
    }
  }
  return true;
}

// Escapes in two passes, and the order matters. The path /opt/a b/$x first becomes "/opt/a b/\$x"
// with its quotes, then "/opt/a b/\\$x". A percent sign is doubled because a single one starts a
// field code.
std::string DesktopExecWord(const std::string& program) {
  // Characters the Exec rules reserve: a word holding one is quoted.
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  std::string word;
  const bool quote = program.find_first_of(kReserved) != std::string::npos;
  for (const char c : program) {
    if (c == '%') {
      word += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      word += '\\';
      word += c;
    } else {
      word += c;
    }
  }
  if (quote) word = '"' + word + '"';
  // The value is a desktop-entry string too, where a backslash is written twice.
  std::string value;
  for (const char c : word) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string AutostartEntry(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velonix\n"
         "GenericName=Web Accelerator\n"
         "Comment=Loads the links of the pages open in your browser ahead of you\n"
         "Exec=" +
         DesktopExecWord(program) +
         "\n"
         "Icon=velonix\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string EnableAutostart(const std::filesystem::path& file, const std::string& program) {
  // A line break would end the Exec line and turn the rest of the path into a line of its own.
  if (program.find_first_of("\n\r") != std::string::npos)
    return "the program's path " + program + " cannot be written into a desktop entry";
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return "cannot make the folder " + file.parent_path().string() + ": " + ec.message();
  // Written whole or not at all: a half entry would start nothing.
  const std::filesystem::path part = file.string() + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    out << AutostartEntry(program);
    // Flushing before the check brings out write errors that would otherwise stay hidden in the
    // buffer until the stream closes.
    out.flush();
    if (!out) {
      std::filesystem::remove(part, ec);
      return "cannot write " + file.string();
    }
  }
  std::filesystem::rename(part, file, ec);
  if (ec) {
    std::filesystem::remove(part, ec);
    return "cannot write " + file.string() + ": " + ec.message();
  }
  return std::string();
}

std::string DisableAutostart(const std::filesystem::path& file) {
  std::error_code ec;
  // Removing a file that isn't there sets no error, so disabling twice succeeds.
  std::filesystem::remove(file, ec);
  if (ec) return "cannot remove " + file.string() + ": " + ec.message();
  return std::string();
}

}  // namespace velonix

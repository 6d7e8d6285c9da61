// Temporary folders for tests, so that no test touches a user's files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velonix::testing {

// A new, empty folder "<temp>/<name>-XXXXXX" that the caller removes.
inline std::filesystem::path MakeTempFolder(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

// A new folder that is removed with everything in it when this goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name = "velonix-test") : path_(MakeTempFolder(name)) {}
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velonix::testing

// RegistryFile: the real registry layer, HKEY_CURRENT_USER kept in one
// per-user JSON file (default $XDG_CONFIG_HOME/Velonix/registry.json).
//
// Every successful RegSetValueEx replaces the file whole (temporary file in
// the same folder, flushed, then renamed over it), so a reader never sees half
// a file. When a key is opened or created and before each write, the file's
// identity (inode, size, modification time) is compared with the one last
// read, and a file changed by another process is read again. A file that cannot be parsed is treated as
// empty: a clear message goes to standard error and the file is renamed aside to
// "<name>.bad" so that nothing in it is lost. Thread-safe (MemoryRegistry's
// lock).
//
// File form: {"HKEY_CURRENT_USER": {"Key\\Path": {"Name": {"type": 4,
// "dword": 2} | {"type": 1, "sz": "text"} | {"type": n, "hex": "00ff"}}}};
// "sz" holds a REG_SZ without its terminating zero, when it is valid UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/memory_registry.h"

namespace velonix {

class RegistryFile final : public MemoryRegistry {
 public:
  // Reads `file` if it exists; the folder is created at the first write.
  explicit RegistryFile(std::filesystem::path file = DefaultPath());

  // $XDG_CONFIG_HOME/Velonix/registry.json, or ~/.config/Velonix/registry.json.
  static std::filesystem::path DefaultPath();
  [[nodiscard]] const std::filesystem::path& Path() const { return file_; }

 protected:
  void Refresh(Tree& tree) override REQUIRES(mutex_);
  bool Persist(const Tree& tree) override REQUIRES(mutex_);

 private:
  struct Identity {
    bool exists = false;
    std::uintmax_t inode = 0;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  Identity Stat() const;
  void Load(Tree& tree) REQUIRES(mutex_);
  void SetAside(const std::string& why) REQUIRES(mutex_);

  std::filesystem::path file_;
  Identity seen_ GUARDED_BY(mutex_);
  bool stuck_damaged_ GUARDED_BY(mutex_) = false;  // a damaged file that could not be moved aside
};

}  // namespace velonix

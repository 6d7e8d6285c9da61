// MemoryRegistry: the registry layer held in memory. It is the whole layer for
// the core's tests and the base of RegistryFile, which adds the per-user file
// through the two hooks below.
//
// Thread-safe: one mutex guards the tree and the open handles; the hooks run
// with it held. A handle names a key by path, so it stays usable when the tree
// is reloaded underneath it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "platform/registry.h"

namespace velonix {

class MemoryRegistry : public Registry {
 public:
  MemoryRegistry() = default;
  ~MemoryRegistry() override = default;
  MemoryRegistry(const MemoryRegistry&) = delete;
  MemoryRegistry& operator=(const MemoryRegistry&) = delete;

  RegStatus RegOpenKeyEx(HKEY hive, std::string_view sub_key, std::uint32_t options, std::uint32_t access,
                         HKEY* result) override;
  RegStatus RegQueryValueEx(HKEY key, std::string_view value_name, std::uint32_t* type, std::uint8_t* data,
                            std::uint32_t* size) override;
  RegStatus RegCreateKeyEx(HKEY hive, std::string_view sub_key, std::uint32_t reserved,
                           std::string_view class_name, std::uint32_t options, std::uint32_t access,
                           HKEY* result, std::uint32_t* disposition) override;
  RegStatus RegSetValueEx(HKEY key, std::string_view value_name, std::uint32_t reserved, std::uint32_t type,
                          const std::uint8_t* data, std::uint32_t size) override;
  RegStatus RegCloseKey(HKEY key) override;

  // Number of handles open now (tests check that every open is closed).
  [[nodiscard]] std::size_t OpenKeyCount() const;

  struct Value {
    std::string name;  // as first written
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> data;
  };
  struct Key {
    std::string path;                     // as first created, components joined by "\"
    std::map<std::string, Value> values;  // by folded name
  };
  // The keys of HKEY_CURRENT_USER by folded path ("" is the hive itself).
  using Tree = std::map<std::string, Key>;

  // "A\\\\b\\" -> "A\\b": empty components dropped.
  static std::string NormalizePath(std::string_view path);
  // ASCII lower case: how keys and names compare.
  static std::string Fold(std::string_view text);

 protected:
  // Called with the lock held when a key is opened or created, before a value
  // is set, and before a query on the hive itself: lets a subclass bring the
  // tree up to date with its storage.
  virtual void Refresh(Tree& /*tree*/) REQUIRES(mutex_) {}
  // Called with the lock held after a change to the tree; false undoes the
  // change and the call fails with ERROR_WRITE_FAULT.
  virtual bool Persist(const Tree& /*tree*/) REQUIRES(mutex_) { return true; }

  // Adds `path` and its parents to the tree; true when `path` was new.
  static bool AddKey(Tree& tree, const std::string& path);

  mutable Mutex mutex_;
  Tree tree_ GUARDED_BY(mutex_);

 private:
  // The folded path of an open key (HKEY_CURRENT_USER: ""); false for a handle
  // that is not open.
  bool FoldedPathOf(HKEY key, std::string& folded) const REQUIRES(mutex_);

  std::map<HKEY, std::string> open_keys_ GUARDED_BY(mutex_);  // handle -> folded path
  HKEY next_handle_ GUARDED_BY(mutex_) = 0x1000;
};

}  // namespace velonix

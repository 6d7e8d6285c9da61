// The registry layer: a small Win32-shaped registry of typed values under
// backslash key paths, of which Velonix uses HKEY_CURRENT_USER only.
//
// Calls return the Win32 status codes (ERROR_SUCCESS on success). Key paths
// and value names compare case-insensitively (ASCII), as registry keys do;
// the spelling of their first creation is kept. Texts are bytes as given: the
// layer converts nothing (the system code page of the desktop is UTF-8).
//
// Thread-safety: every implementation may be called from any thread at once
// (the proxy reads the cache mode from its own threads at each request).
// Handles are opaque non-zero numbers; 0 is never a valid key. The real layer
// is RegistryFile (platform/registry/registry_file.h), a per-user file written
// whole on each change; tests of the core use MemoryRegistry
// (platform/memory_registry.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace velonix {

using HKEY = std::uintptr_t;
using RegStatus = std::int32_t;

// Predefined keys. Only HKEY_CURRENT_USER is backed by the per-user file; the
// others answer ERROR_INVALID_HANDLE.
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

inline constexpr RegStatus ERROR_SUCCESS = 0;
inline constexpr RegStatus ERROR_FILE_NOT_FOUND = 2;
inline constexpr RegStatus ERROR_ACCESS_DENIED = 5;
inline constexpr RegStatus ERROR_INVALID_HANDLE = 6;
inline constexpr RegStatus ERROR_WRITE_FAULT = 29;
inline constexpr RegStatus ERROR_INVALID_PARAMETER = 87;
inline constexpr RegStatus ERROR_MORE_DATA = 234;

inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;

inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_NOTIFY = 0x0010;
inline constexpr std::uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr std::uint32_t KEY_ALL_BUT_SECURITY = 0x003F;

inline constexpr std::uint32_t REG_OPTION_NON_VOLATILE = 0;
inline constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

// The largest value the layer stores; a larger RegSetValueEx is refused with
// ERROR_INVALID_PARAMETER.
inline constexpr std::uint32_t kMaxRegistryValueSize = 1u << 20;

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens an existing key: ERROR_FILE_NOT_FOUND when it does not exist. *result
  // is 0 on failure.
  virtual RegStatus RegOpenKeyEx(HKEY hive, std::string_view sub_key, std::uint32_t options,
                                 std::uint32_t access, HKEY* result) = 0;

  // Reads a value. type (optional) receives its type. With data null, *size
  // receives the value's size in bytes. With data, *size is the buffer's size
  // on entry and the value's size on return; a value larger than the buffer
  // gives ERROR_MORE_DATA and leaves data unspecified. ERROR_FILE_NOT_FOUND
  // when the value does not exist.
  virtual RegStatus RegQueryValueEx(HKEY key, std::string_view value_name, std::uint32_t* type,
                                    std::uint8_t* data, std::uint32_t* size) = 0;

  // Opens a key, creating it and its parents when missing. disposition
  // (optional) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
  virtual RegStatus RegCreateKeyEx(HKEY hive, std::string_view sub_key, std::uint32_t reserved,
                                   std::string_view class_name, std::uint32_t options, std::uint32_t access,
                                   HKEY* result, std::uint32_t* disposition) = 0;

  // Stores a value (replacing one of the same name) and makes it durable
  // before returning; a value that could not be stored leaves the old one.
  virtual RegStatus RegSetValueEx(HKEY key, std::string_view value_name, std::uint32_t reserved,
                                  std::uint32_t type, const std::uint8_t* data, std::uint32_t size) = 0;

  virtual RegStatus RegCloseKey(HKEY key) = 0;
};

}  // namespace velonix

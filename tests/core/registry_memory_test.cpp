// The in-memory registry layer: Win32 call semantics, case-insensitive keys
// and names, handles, and calls from many threads at once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory_registry.h"

namespace velonix {
namespace {

TEST(MemoryRegistryTest, OpeningAMissingKeyFailsAndCreatingMakesItAndItsParents) {
  MemoryRegistry registry;
  HKEY key = 123;
  EXPECT_EQ(registry.RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\A\\B", 0, KEY_QUERY_VALUE, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, 0u);

  std::uint32_t disposition = 0;
  ASSERT_EQ(registry.RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\A\\B", 0, "", REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_BUT_SECURITY, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_NE(key, 0u);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_EQ(registry.RegCloseKey(key), ERROR_SUCCESS);

  ASSERT_EQ(registry.RegCreateKeyEx(HKEY_CURRENT_USER, "software\\a\\b", 0, "", 0, KEY_ALL_BUT_SECURITY, &key,
                                    &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  registry.RegCloseKey(key);

  for (const char* path : {"Software", "SOFTWARE\\a", "Software\\A\\B", "\\Software\\\\A\\B\\"}) {
    EXPECT_EQ(registry.RegOpenKeyEx(HKEY_CURRENT_USER, path, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS)
        << path;
    registry.RegCloseKey(key);
  }
  EXPECT_EQ(registry.OpenKeyCount(), 0u);
}

TEST(MemoryRegistryTest, QueryFollowsTheWin32SizeProtocol) {
  MemoryRegistry registry;
  HKEY key = 0;
  ASSERT_EQ(registry.RegCreateKeyEx(HKEY_CURRENT_USER, "K", 0, "", 0, KEY_ALL_BUT_SECURITY, &key, nullptr),
            ERROR_SUCCESS);
  const std::uint8_t text[] = {'h', 'e', 'l', 'l', 'o', 0};
  ASSERT_EQ(registry.RegSetValueEx(key, "Greeting", 0, REG_SZ, text, sizeof text), ERROR_SUCCESS);

  std::uint32_t type = 0;
  std::uint32_t size = 0;
  EXPECT_EQ(registry.RegQueryValueEx(key, "greeting", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 6u);

  std::array<std::uint8_t, 4> small{};
  size = small.size();
  EXPECT_EQ(registry.RegQueryValueEx(key, "Greeting", &type, small.data(), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);

  std::array<std::uint8_t, 16> big{};
  size = big.size();
  EXPECT_EQ(registry.RegQueryValueEx(key, "GREETING", nullptr, big.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data())), "hello");

  EXPECT_EQ(registry.RegQueryValueEx(key, "Other", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(registry.RegQueryValueEx(key, "Greeting", &type, big.data(), nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(registry.RegSetValueEx(key, "Null", 0, REG_BINARY, nullptr, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(registry.RegSetValueEx(key, "Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  std::vector<std::uint8_t> huge(kMaxRegistryValueSize + 1);
  EXPECT_EQ(registry.RegSetValueEx(key, "Huge", 0, REG_BINARY, huge.data(),
                                   static_cast<std::uint32_t>(huge.size())),
            ERROR_INVALID_PARAMETER);
  registry.RegCloseKey(key);
}

TEST(MemoryRegistryTest, ClosedUnknownAndForeignHandlesAreInvalid) {
  MemoryRegistry registry;
  HKEY key = 0;
  ASSERT_EQ(registry.RegCreateKeyEx(HKEY_CURRENT_USER, "K", 0, "", 0, KEY_ALL_BUT_SECURITY, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(registry.RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(registry.RegCloseKey(key), ERROR_INVALID_HANDLE);
  std::uint32_t size = 0;
  const std::uint8_t one = 1;
  EXPECT_EQ(registry.RegQueryValueEx(key, "x", nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(registry.RegSetValueEx(key, "x", 0, REG_BINARY, &one, 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(registry.RegQueryValueEx(0, "x", nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(registry.RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, KEY_QUERY_VALUE, &key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(registry.RegCreateKeyEx(HKEY_CLASSES_ROOT, "K", 0, "", 0, KEY_ALL_BUT_SECURITY, &key, nullptr),
            ERROR_INVALID_HANDLE);
}

TEST(MemoryRegistryTest, SubKeysOpenRelativeToAnOpenKey) {
  MemoryRegistry registry;
  HKEY parent = 0;
  HKEY child = 0;
  ASSERT_EQ(
      registry.RegCreateKeyEx(HKEY_CURRENT_USER, "Parent", 0, "", 0, KEY_ALL_BUT_SECURITY, &parent, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(registry.RegCreateKeyEx(parent, "Child", 0, "", 0, KEY_ALL_BUT_SECURITY, &child, nullptr),
            ERROR_SUCCESS);
  const std::uint8_t v[] = {4, 0, 0, 0};
  ASSERT_EQ(registry.RegSetValueEx(child, "V", 0, REG_DWORD, v, 4), ERROR_SUCCESS);
  registry.RegCloseKey(child);
  registry.RegCloseKey(parent);
  ASSERT_EQ(registry.RegOpenKeyEx(HKEY_CURRENT_USER, "parent\\child", 0, KEY_QUERY_VALUE, &child),
            ERROR_SUCCESS);
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  EXPECT_EQ(registry.RegQueryValueEx(child, "v", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  registry.RegCloseKey(child);
}

TEST(MemoryRegistryTest, ManyThreadsReadAndWriteAtOnce) {
  MemoryRegistry registry;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&registry, &failures, t] {
      for (int i = 0; i < 200; ++i) {
        HKEY key = 0;
        if (registry.RegCreateKeyEx(HKEY_CURRENT_USER, "Shared", 0, "", 0, KEY_ALL_BUT_SECURITY, &key,
                                    nullptr) != ERROR_SUCCESS) {
          ++failures;
          continue;
        }
        const std::uint8_t v[] = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i), 0, 0};
        if (registry.RegSetValueEx(key, "Value" + std::to_string(t), 0, REG_DWORD, v, 4) != ERROR_SUCCESS)
          ++failures;
        std::array<std::uint8_t, 4> out{};
        std::uint32_t size = 4;
        if (registry.RegQueryValueEx(key, "value" + std::to_string(t), nullptr, out.data(), &size) !=
                ERROR_SUCCESS ||
            out[1] != static_cast<std::uint8_t>(i)) {
          ++failures;
        }
        registry.RegCloseKey(key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(registry.OpenKeyCount(), 0u);
}

}  // namespace
}  // namespace velonix

// The registry procedures and the cache mode, over the in-memory registry.
#include "settings/registry_procedures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_sink.h"
#include "platform/memory_registry.h"
#include "platform/platform_error.h"

namespace velonix {
namespace {

constexpr std::string_view kKey = "Software\\Velonix\\Test";

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

class RegistryProceduresTest : public ::testing::Test {
 protected:
  void Put(std::string_view path, std::string_view name, std::uint32_t type, std::vector<std::uint8_t> data) {
    HKEY key = 0;
    ASSERT_EQ(registry_.RegCreateKeyEx(HKEY_CURRENT_USER, path, 0, "", REG_OPTION_NON_VOLATILE,
                                       KEY_ALL_BUT_SECURITY, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        registry_.RegSetValueEx(key, name, 0, type, data.data(), static_cast<std::uint32_t>(data.size())),
        ERROR_SUCCESS);
    registry_.RegCloseKey(key);
  }

  // The stored type and bytes; status as the query gave it.
  RegStatus Get(std::string_view path, std::string_view name, std::uint32_t* type,
                std::vector<std::uint8_t>* out) {
    HKEY key = 0;
    RegStatus status = registry_.RegOpenKeyEx(HKEY_CURRENT_USER, path, 0, KEY_QUERY_VALUE, &key);
    if (status != ERROR_SUCCESS) return status;
    std::uint32_t size = 0;
    status = registry_.RegQueryValueEx(key, name, type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
      out->assign(size, 0);
      status = registry_.RegQueryValueEx(key, name, type, out->data(), &size);
    }
    registry_.RegCloseKey(key);
    return status;
  }

  MemoryRegistry registry_;
  CapturingErrorSink errors_;
  SysRegistryModule module_{registry_, &errors_};
};

TEST_F(RegistryProceduresTest, GetValueRegistryReadsDwordsAsFullDecimalText) {
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string expected;
  } rows[] = {
      {{0xD2, 0x04, 0x00, 0x00}, "1234"},
      {{0x00, 0x00, 0x00, 0x00}, "0"},
      {{0x03, 0x00, 0x00, 0x00}, "3"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
  };
  for (const auto& row : rows) {
    Put(kKey, "Number", REG_DWORD, row.bytes);
    EXPECT_EQ(module_.GetValueRegistry(HKEY_CURRENT_USER, kKey, "Number", "default"), row.expected);
  }
  EXPECT_TRUE(errors_.Texts().empty());
  EXPECT_EQ(registry_.OpenKeyCount(), 0u);
}

TEST_F(RegistryProceduresTest, GetValueRegistryReadsTextWithoutItsTerminatingZero) {
  Put(kKey, "Text", REG_SZ, Bytes(std::string("hello", 6)));
  EXPECT_EQ(module_.GetValueRegistry(HKEY_CURRENT_USER, kKey, "Text", "default"), "hello");
  // Written by another tool without the zero: kept whole.
  Put(kKey, "Bare", REG_SZ, Bytes("bare"));
  EXPECT_EQ(module_.GetValueRegistry(HKEY_CURRENT_USER, kKey, "Bare", "default"), "bare");
  Put(kKey, "Empty", REG_SZ, {});
  EXPECT_EQ(module_.GetValueRegistry(HKEY_CURRENT_USER, kKey, "Empty", "default"), "");
}

TEST_F(RegistryProceduresTest, TextUpTo254CharactersFitsAndLongerGivesTheDefault) {
  const std::string fits(254, 'a');
  Put(kKey, "Fits", REG_SZ, Bytes(fits + std::string(1, '\0')));
  EXPECT_EQ(module_.GetValueRegistry(HKEY_CURRENT_USER, kKey, "Fits", "default"), fits);

  const std::string too_long(255, 'b');
  Put(kKey, "TooLong", REG_SZ, Bytes(too_long + std::string(1, '\0')));
  EXPECT_EQ(module_.GetValueRegistry(HKEY_CURRENT_USER, kKey, "TooLong", "default"), "default");
  EXPECT_TRUE(errors_.Texts().empty());
  EXPECT_EQ(registry_.OpenKeyCount(), 0u);
}

TEST_F(RegistryProceduresTest, MissingOrOtherTypesGiveTheDefaultSilently) {
  Put(kKey, "Binary", REG_BINARY, {1, 2, 3});
  Put(kKey, "Expand", REG_EXPAND_SZ, Bytes(std::string("%HOME%", 7)));
  Put(kKey, "ShortDword", REG_DWORD, {1, 2});
  const char* names[] = {"Binary", "Expand", "ShortDword", "Missing"};
  for (const char* name : names) {
    EXPECT_EQ(module_.GetValueRegistry(HKEY_CURRENT_USER, kKey, name, "fallback"), "fallback") << name;
  }
  EXPECT_EQ(module_.GetValueRegistry(HKEY_CURRENT_USER, "Software\\Nowhere", "Binary", "fallback"),
            "fallback");
  EXPECT_EQ(module_.GetValueRegistry(HKEY_LOCAL_MACHINE, kKey, "Binary", "fallback"), "fallback");
  EXPECT_TRUE(errors_.Texts().empty());
  EXPECT_EQ(registry_.OpenKeyCount(), 0u);
}

TEST_F(RegistryProceduresTest, QueryRegistryValueReportsTypeAndStatus) {
  Put(kKey, "Text", REG_SZ, Bytes(std::string("abc", 4)));
  Put(kKey, "Binary", REG_BINARY, {9});
  HKEY key = 0;
  ASSERT_EQ(registry_.RegOpenKeyEx(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  RegistryValue value;
  EXPECT_EQ(module_.QueryRegistryValue(key, "Text", value), ERROR_SUCCESS);
  EXPECT_EQ(value.type, REG_SZ);
  EXPECT_EQ(value.text, std::string("abc", 4));  // the zero is GetValueRegistry's to remove
  EXPECT_EQ(module_.QueryRegistryValue(key, "Binary", value), -1);
  EXPECT_EQ(module_.QueryRegistryValue(key, "Missing", value), ERROR_FILE_NOT_FOUND);
  registry_.RegCloseKey(key);
  EXPECT_EQ(module_.QueryRegistryValue(key, "Text", value), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(RegistryProceduresTest, SetValueRegistryType4WritesTheLeadingNumberAsFourLittleEndianBytes) {
  const struct {
    const char* text;
    std::vector<std::uint8_t> bytes;
  } rows[] = {
      {"2", {0x02, 0x00, 0x00, 0x00}},          {"1234", {0xD2, 0x04, 0x00, 0x00}},
      {"  7 apples", {0x07, 0x00, 0x00, 0x00}}, {"2.5", {0x02, 0x00, 0x00, 0x00}},  // halves to even
      {"3.5", {0x04, 0x00, 0x00, 0x00}},        {"2.51", {0x03, 0x00, 0x00, 0x00}},
      {"1e3", {0xE8, 0x03, 0x00, 0x00}},        {"abc", {0x00, 0x00, 0x00, 0x00}},
      {"", {0x00, 0x00, 0x00, 0x00}},           {"-1", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"4294967295", {0xFF, 0xFF, 0xFF, 0xFF}}, {"16777216", {0x00, 0x00, 0x00, 0x01}},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(module_.SetValueRegistry(HKEY_CURRENT_USER, kKey, "Number", row.text, REG_DWORD)) << row.text;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> stored;
    ASSERT_EQ(Get(kKey, "Number", &type, &stored), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD) << row.text;
    EXPECT_EQ(stored, row.bytes) << row.text;
  }
  EXPECT_TRUE(errors_.Texts().empty());
  EXPECT_EQ(registry_.OpenKeyCount(), 0u);
}

TEST_F(RegistryProceduresTest, SetValueRegistryWritesTextWithOneZeroByte) {
  ASSERT_TRUE(module_.SetValueRegistry(HKEY_CURRENT_USER, kKey, "Text", "abc", REG_SZ));
  std::uint32_t type = 0;
  std::vector<std::uint8_t> stored;
  ASSERT_EQ(Get(kKey, "Text", &type, &stored), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(stored, (std::vector<std::uint8_t>{'a', 'b', 'c', 0}));
  EXPECT_EQ(module_.GetValueRegistry(HKEY_CURRENT_USER, kKey, "Text", "x"), "abc");
}

TEST_F(RegistryProceduresTest, ANumberBeyond32BitsIsReportedAndNothingIsWritten) {
  ASSERT_TRUE(module_.SetValueRegistry(HKEY_CURRENT_USER, kKey, "Number", "5", REG_DWORD));
  EXPECT_FALSE(module_.SetValueRegistry(HKEY_CURRENT_USER, kKey, "Number", "4294967296", REG_DWORD));
  EXPECT_FALSE(module_.SetValueRegistry(HKEY_CURRENT_USER, kKey, "Number", "1e999", REG_DWORD));
  const auto texts = errors_.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("Error 'Overflow", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find("' in set value registry function"), std::string::npos) << texts[0];
  EXPECT_EQ(module_.GetValueRegistry(HKEY_CURRENT_USER, kKey, "Number", "x"), "5");
  EXPECT_EQ(registry_.OpenKeyCount(), 0u);
}

TEST(RegistryProceduresFailureTest, AStoreThatCannotBeWrittenMakesSetValueRegistryFalse) {
  struct ReadOnlyRegistry : MemoryRegistry {
    bool Persist(const Tree&) override { return false; }
  } registry;
  CapturingErrorSink errors;
  SysRegistryModule module(registry, &errors);
  EXPECT_FALSE(module.SetCacheRegistry(2));
  EXPECT_EQ(module.GetCacheRegistry(), "0");
  EXPECT_TRUE(errors.Texts().empty());  // a refused write is a result, not an unexpected error
  EXPECT_EQ(registry.OpenKeyCount(), 0u);
}

// A layer whose every call fails unexpectedly (a broken store underneath).
class ThrowingRegistry final : public Registry {
 public:
  RegStatus RegOpenKeyEx(HKEY, std::string_view, std::uint32_t, std::uint32_t, HKEY* result) override {
    *result = 7;
    return ERROR_SUCCESS;
  }
  RegStatus RegQueryValueEx(HKEY, std::string_view, std::uint32_t*, std::uint8_t*, std::uint32_t*) override {
    throw PlatformError("registry unreadable");
  }
  RegStatus RegCreateKeyEx(HKEY, std::string_view, std::uint32_t, std::string_view, std::uint32_t,
                           std::uint32_t, HKEY* result, std::uint32_t*) override {
    *result = 7;
    return ERROR_SUCCESS;
  }
  RegStatus RegSetValueEx(HKEY, std::string_view, std::uint32_t, std::uint32_t, const std::uint8_t*,
                          std::uint32_t) override {
    throw PlatformError("registry unwritable");
  }
  RegStatus RegCloseKey(HKEY key) override {
    closed.push_back(key);
    return ERROR_SUCCESS;
  }
  std::vector<HKEY> closed;
};

TEST(RegistryProceduresFailureTest, UnexpectedErrorsShowTheirLabelAndGiveTheDefaultResult) {
  ThrowingRegistry registry;
  CapturingErrorSink errors;
  SysRegistryModule module(registry, &errors);
  EXPECT_EQ(module.GetValueRegistry(HKEY_CURRENT_USER, kKey, "Name", "default"), "");
  EXPECT_FALSE(module.SetValueRegistry(HKEY_CURRENT_USER, kKey, "Name", "1", REG_DWORD));
  EXPECT_EQ(errors.Texts(), (std::vector<std::string>{
                                "Error 'registry unreadable' in get value registry function",
                                "Error 'registry unwritable' in set value registry function",
                            }));
  EXPECT_EQ(registry.closed, (std::vector<HKEY>{7, 7}));  // keys closed on the way out
  // The cache mode's start-up step survives it and writes nothing.
  errors.Clear();
  EXPECT_FALSE(module.DowngradeCacheModeAtStartUp());
  EXPECT_EQ(errors.Texts().size(), 1u);
}

TEST_F(RegistryProceduresTest, CacheModeIsReadAsTextWithDefaultZero) {
  EXPECT_EQ(module_.GetCacheRegistry(), "0");
  ASSERT_TRUE(module_.SetCacheRegistry(3));
  EXPECT_EQ(module_.GetCacheRegistry(), "3");
  std::uint32_t type = 0;
  std::vector<std::uint8_t> stored;
  ASSERT_EQ(
      Get("software\\MICROSOFT\\windows\\CurrentVersion\\Internet Settings", "syncmode", &type, &stored),
      ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(stored, (std::vector<std::uint8_t>{3, 0, 0, 0}));
}

TEST_F(RegistryProceduresTest, StartUpTurnsCacheMode3Into2AndLeavesEveryOtherValue) {
  const struct {
    const char* name;
    std::uint32_t type;  // REG_NONE: no value at all
    std::vector<std::uint8_t> bytes;
    bool changed;
    std::string after;
  } rows[] = {
      {"dword 3", REG_DWORD, {3, 0, 0, 0}, true, "2"},
      {"text 3", REG_SZ, {'3', 0}, true, "2"},
      {"text 3.0", REG_SZ, {' ', '3', '.', '0', 0}, true, "2"},
      {"dword 0", REG_DWORD, {0, 0, 0, 0}, false, "0"},
      {"dword 1", REG_DWORD, {1, 0, 0, 0}, false, "1"},
      {"dword 2", REG_DWORD, {2, 0, 0, 0}, false, "2"},
      {"dword 4", REG_DWORD, {4, 0, 0, 0}, false, "4"},
      {"text 3x", REG_SZ, {'3', 'x', 0}, false, "3x"},
      {"missing", REG_NONE, {}, false, "0"},
  };
  for (const auto& row : rows) {
    MemoryRegistry registry;
    SysRegistryModule module(registry, &errors_);
    if (row.type != REG_NONE) {
      HKEY key = 0;
      registry.RegCreateKeyEx(HKEY_CURRENT_USER, kInternetSettingsKey, 0, "", 0, KEY_ALL_BUT_SECURITY, &key,
                              nullptr);
      registry.RegSetValueEx(key, kSyncModeValue, 0, row.type, row.bytes.data(),
                             static_cast<std::uint32_t>(row.bytes.size()));
      registry.RegCloseKey(key);
    }
    EXPECT_EQ(module.DowngradeCacheModeAtStartUp(), row.changed) << row.name;
    EXPECT_EQ(module.GetCacheRegistry(), row.after) << row.name;
    // A missing value stays missing: nothing is written for it.
    HKEY key = 0;
    const RegStatus open =
        registry.RegOpenKeyEx(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_QUERY_VALUE, &key);
    if (row.type == REG_NONE) {
      EXPECT_EQ(open, ERROR_FILE_NOT_FOUND) << row.name;
    }
    if (open == ERROR_SUCCESS) registry.RegCloseKey(key);
    EXPECT_EQ(registry.OpenKeyCount(), 0u) << row.name;
  }
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST(RegistryNumberTest, LeadingNumberTakesTheNumberAtTheStart) {
  const struct {
    const char* text;
    double expected;
  } rows[] = {
      {"12", 12},  {"  12abc", 12}, {"-3.5", -3.5}, {"+4", 4},        {".5", 0.5}, {"1e2", 100},
      {"1e", 1},   {"1e+", 1},      {"abc", 0},     {"", 0},          {"-", 0},    {".", 0},
      {"0x10", 0}, {"\t\n7", 7},    {"1,5", 1},     {"2.5e-1", 0.25},
  };
  for (const auto& row : rows) EXPECT_DOUBLE_EQ(LeadingNumber(row.text), row.expected) << row.text;
}

TEST(RegistryNumberTest, ParseDecimalAcceptsOnlyAWholeNumber) {
  const struct {
    const char* text;
    std::optional<double> expected;
  } rows[] = {
      {"12", 12.0},          {" 12 ", 12.0},          {"-3.5", -3.5},
      {"20.1", 20.1},        {"12abc", std::nullopt}, {"", std::nullopt},
      {" ", std::nullopt},   {"abc", std::nullopt},   {"1 2", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt},   {"0x1A", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseDecimal(row.text), row.expected) << row.text;
  EXPECT_EQ(ParseDecimal("1e999"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseDecimal("-1e999"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseDecimal("1e-999"), 0.0);
}

TEST(RegistryNumberTest, RoundingTakesHalvesToTheEvenNeighbour) {
  const struct {
    double value;
    double expected;
  } rows[] = {{0.5, 0},  {1.5, 2},   {2.5, 2},   {100.5, 100}, {101.5, 102}, {100.6, 101},
              {-0.5, 0}, {-1.5, -2}, {-2.5, -2}, {2.49, 2},    {-2.51, -3},  {7, 7}};
  for (const auto& row : rows) EXPECT_EQ(RoundHalfEven(row.value), row.expected) << row.value;
}

TEST_F(RegistryProceduresTest, TheProxyFollowsTheStoredModeAndOncePerSessionWithoutOne) {
  // No value at all: the proxy must not take it as "never ask the origin".
  EXPECT_EQ(module_.ProxyCacheMode(), 2);
  const struct {
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    int expected;
  } rows[] = {
      {REG_DWORD, {3, 0, 0, 0}, 3},
      {REG_DWORD, {2, 0, 0, 0}, 2},
      {REG_DWORD, {0, 0, 0, 0}, 0},
      {REG_SZ, Bytes(std::string("3\0", 2)), 3},
      {REG_SZ, Bytes(std::string("fast\0", 5)), 2},
      {REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, 2},
  };
  for (const auto& row : rows) {
    Put(kInternetSettingsKey, kSyncModeValue, row.type, row.data);
    EXPECT_EQ(module_.ProxyCacheMode(), row.expected)
        << "type " << row.type << " first byte " << int(row.data[0]);
  }
  EXPECT_TRUE(errors_.Texts().empty());
}

}  // namespace
}  // namespace velonix

// The nine stored settings: defaults, conversions into the controls and the
// texts Ok stores.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "settings/setting_keys.h"

namespace velonix {
namespace {

// Pins the settings table and the conversions around it. ControlValueFromStored turns a stored
// text into a control value, StoredTextFromControl goes the other way, and one test runs a value
// through both. Rows find their key through KeyNamed, which throws when the table has no such
// name, so a mistyped row fails its test instead of checking another key. The slider captions and
// the check of file type lists are covered beside them.
const SettingKey& KeyNamed(std::string_view name) {
  for (const auto& key : kSettingKeys) {
    if (key.key == name) return key;
  }
  throw std::invalid_argument(std::string(name));
}

TEST(SettingKeysTest, TheNineKeysInLoadingOrderWithTheirDefaults) {
  const char* expected[][2] = {
      {"MaxByteFile", "100"},        {"MsecRefresh", "1250"},     {"Thread", "5"},
      {"StartOnPageCompleted", "1"}, {"FollowRemoteLinks", "1"},  {"FirstFollowLocalLinks", "1"},
      {"LoadPageContents", "1"},     {"SaveFilesIntoCache", "1"}, {"FollowPointer", "1"},
  };
  // Must stop the test on a wrong size: the loop runs to the table's own size, and a tenth key
  // would read past the end of expected.
  ASSERT_EQ(kSettingKeys.size(), 9u);
  for (std::size_t i = 0; i < kSettingKeys.size(); ++i) {
    EXPECT_EQ(kSettingKeys[i].key, expected[i][0]);
    EXPECT_EQ(kSettingKeys[i].default_text, expected[i][1]);
  }
  // The defaults give the built-in start values.
  EXPECT_EQ(ControlValueFromStored(KeyNamed("MaxByteFile"), "100"), 500);
  EXPECT_EQ(ControlValueFromStored(KeyNamed("MsecRefresh"), "1250"), 1250);
  EXPECT_EQ(ControlValueFromStored(KeyNamed("Thread"), "5"), 5);
}

// MaxByteFile is stored as a fifth of its control value: 101 gives 505. Results are held to a
// range, so 1 ends at 100 and 1000 at 1000. MsecRefresh is held to 200..3000 and Thread to 1..20,
// both unscaled. Switches end at 0 or 1: 2 becomes 1, -1 becomes 0.
TEST(SettingKeysTest, StoredTextsBecomeControlValues) {
  const struct {
    const char* key;
    const char* text;
    std::optional<int> expected;
  } rows[] = {
      {"MaxByteFile", "20", 100},
      {"MaxByteFile", "101", 505},
      {"MaxByteFile", "200", 1000},
      {"MaxByteFile", "20.1", 100},
      {"MaxByteFile", "20.3", 102},  // x 5 = 100.5, 101.5: halves to even
      {"MaxByteFile", " 50 ", 250},
      {"MaxByteFile", "1", 100},
      {"MaxByteFile", "1000", 1000},
      {"MaxByteFile", "-4", 100},
      {"MaxByteFile", "1e999", 1000},
      {"MsecRefresh", "1300", 1300},
      {"MsecRefresh", "1250.5", 1250},
      {"MsecRefresh", "1251.5", 1252},
      {"MsecRefresh", "50", 200},
      {"MsecRefresh", "99999", 3000},
      {"Thread", "0", 1},
      {"Thread", "25", 20},
      {"Thread", "7", 7},
      {"LoadPageContents", "0", 0},
      {"LoadPageContents", "1", 1},
      {"LoadPageContents", "2", 1},
      {"LoadPageContents", "-1", 0},
      {"SaveFilesIntoCache", "0.4", 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ControlValueFromStored(KeyNamed(row.key), row.text), row.expected)
        << row.key << "=" << row.text;
  }
}

// The whole text has to be one decimal number, so a leading number as in "12abc" is not enough.
// Switches follow the same rule, which is why "true" gives no value.
TEST(SettingKeysTest, TextsThatAreNotNumbersConvertToNothing) {
  for (const auto& key : kSettingKeys) {
    for (const char* text : {"", "abc", "12abc", "1 2", "0x10", "true", "1,2"}) {
      EXPECT_EQ(ControlValueFromStored(key, text), std::nullopt) << key.key << "=" << text;
    }
  }
}

// Storing MaxByteFile divides by 5 and rounds to the nearest: 503 / 5 = 100.6 is stored as 101,
// 502 / 5 = 100.4 as 100.
TEST(SettingKeysTest, OkStoresTheDocumentedForms) {
  const struct {
    const char* key;
    int value;
    const char* expected;
  } rows[] = {
      {"MaxByteFile", 503, "101"}, {"MaxByteFile", 502, "100"},   {"MaxByteFile", 500, "100"},
      {"MaxByteFile", 100, "20"},  {"MaxByteFile", 1000, "200"},  {"MsecRefresh", 1250, "1250"},
      {"Thread", 20, "20"},        {"FollowRemoteLinks", 0, "0"}, {"FollowRemoteLinks", 1, "1"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(StoredTextFromControl(KeyNamed(row.key), row.value), row.expected)
        << row.key << " " << row.value;
  }
  // 503 is stored as 101 and comes back as 505.
  EXPECT_EQ(
      ControlValueFromStored(KeyNamed("MaxByteFile"), StoredTextFromControl(KeyNamed("MaxByteFile"), 503)),
      505);
}

// The MaxByteFile caption shows the rounded figure that would be stored, not the slider's
// position.
TEST(SettingKeysTest, SliderCaptions) {
  EXPECT_EQ(SliderCaption(SettingControl::ThreadSlide, 5), "Concurrent Threads: 5");
  EXPECT_EQ(SliderCaption(SettingControl::MsecRefreshSlide, 1250), "Msec Refresh: 1250");
  EXPECT_EQ(SliderCaption(SettingControl::MaxByteFileSlide, 500), "Max KBytes Files: 100");
  EXPECT_EQ(SliderCaption(SettingControl::MaxByteFileSlide, 503), "Max KBytes Files: 101");
  EXPECT_EQ(SliderCaption(SettingControl::MaxByteFileSlide, 502), "Max KBytes Files: 100");
}

struct TypesRow {
  const char* text;
  bool usable;
};

// Blanks around an ending and empty items are accepted, but at least one ending must remain, so
// "htm,,png," passes and ",,," does not. One bad item rejects the whole list.
TEST(SettingKeysTest, AStoredFileTypeListMustNameEndingsOnly) {
  const TypesRow rows[] = {
      {"htm,html,png,webp,svg,css,js", true},
      {"htm, html, png", true},
      {"htm,,png,", true},
      {"tar.gz,c++,x_y,a-b,~", true},
      {"png", true},
      {"", false},
      {"   ", false},
      {",,,", false},
      {"htm,*.png", false},
      {"htm,a/b", false},
      {"htm;png", false},
      {"htm,p\tng", false},
      {"htm,p?g", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("text: '") + row.text + "'");
    EXPECT_EQ(FileTypesProblem(row.text).empty(), row.usable) << FileTypesProblem(row.text);
  }
  EXPECT_TRUE(FileTypesProblem(kTextFileTypesKey.default_text).empty());
  EXPECT_TRUE(FileTypesProblem(kCacheableFileTypesKey.default_text).empty());
}

}  // namespace
}  // namespace velonix

// The nine stored settings: their keys in the [Setting] section, default
// texts, and the conversions between a stored text and a Setting tab control.
//
// Pure functions, no Qt: the settings store (gui/settings_store.h) reads and
// writes the texts, the Setting tab holds the controls.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velonix {

enum class SettingControl {
  MaxByteFileSlide,
  MsecRefreshSlide,
  ThreadSlide,
  StartOnPageCompleted,
  FollowRemoteLinks,
  FirstFollowLocalLinks,
  LoadPageContents,
  SaveFilesIntoCache,
  FollowPointer,
};

struct SettingKey {
  std::string_view key;           // in section "Setting"
  std::string_view default_text;  // used when the key is missing
  SettingControl control;
  int minimum;  // the control's range
  int maximum;
};

inline constexpr std::string_view kSettingSection = "Setting";

// In the order the loader reads them and Ok writes them.
inline constexpr std::array<SettingKey, 9> kSettingKeys{{
    {"MaxByteFile", "100", SettingControl::MaxByteFileSlide, 100, 1000},
    {"MsecRefresh", "1250", SettingControl::MsecRefreshSlide, 200, 3000},
    {"Thread", "5", SettingControl::ThreadSlide, 1, 20},
    {"StartOnPageCompleted", "1", SettingControl::StartOnPageCompleted, 0, 1},
    {"FollowRemoteLinks", "1", SettingControl::FollowRemoteLinks, 0, 1},
    {"FirstFollowLocalLinks", "1", SettingControl::FirstFollowLocalLinks, 0, 1},
    {"LoadPageContents", "1", SettingControl::LoadPageContents, 0, 1},
    {"SaveFilesIntoCache", "1", SettingControl::SaveFilesIntoCache, 0, 1},
    {"FollowPointer", "1", SettingControl::FollowPointer, 0, 1},
}};

// The control value for a stored text: MaxByteFile is the number x 5, the
// others the number itself, rounded (halves to even) and clamped to the
// control's range (a check box: 0 or 1). Empty when the text is not a number.
std::optional<int> ControlValueFromStored(const SettingKey& key, std::string_view text);

// The text Ok stores for a control value: MaxByteFile the value / 5 rounded,
// the others the value's decimal text.
std::string StoredTextFromControl(const SettingKey& key, int value);

// "Max KBytes Files: " and friends: the caption under each slider.
std::string SliderCaption(SettingControl slider, int value);

// The file-type lists, in section "Setting" too but set only in the file (the
// Setting tab has no place for them): each a comma-separated list of endings
// that replaces the built-in one, read at start-up. Text types first, as
// start-up sets them.
struct FileTypesKey {
  std::string_view key;
  std::string_view default_text;  // the built-in list
};
inline constexpr FileTypesKey kTextFileTypesKey{"TextFileTypes", "htm,html,shtml,asp,hts,htx"};
// The program's first list, and what today's pages are made of: their
// images, icons, stylesheets, scripts and fonts.
inline constexpr FileTypesKey kCacheableFileTypesKey{
    "CacheableFileTypes",
    "htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp,png,webp,avif,svg,ico,css,js,mjs,woff2,woff"};

// Why a stored list of file types cannot be used, empty when it can: it needs
// at least one ending, and every ending (spaces around it allowed) is made of
// letters, digits and . - _ + ~ only, as the end of an address would be.
std::string FileTypesProblem(std::string_view text);

}  // namespace velonix

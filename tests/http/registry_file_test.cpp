// The per-user registry file: values survive a restart, the file is replaced
// whole, changes by another process are seen, and a damaged file is moved
// aside instead of stopping anything.
#include "platform/registry/registry_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/registry_procedures.h"

namespace velonix {
namespace {

namespace fs = std::filesystem;

// Owns one freshly made directory and deletes it with its contents at the end of the test, so no
// registry file carries over from one test to the next.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the six X characters in place, so the pattern has to be
    // a mutable string; path_ is taken from it only after the call has succeeded.
    std::string pattern = (fs::temp_directory_path() / "velonix-registry-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists. Binary mode keeps the bytes as they are on disk.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folders first, because these tests often plant a file before any registry has
// created its folder. The stream closes on return, so the text is on disk for a RegistryFile
// opened next.
void WriteAll(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Directory iteration has no defined order; sorting makes the result comparable with a fixed list.
std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RegistryFileTest : public ::testing::Test {
 protected:
  // Only builds the path. Neither the Velonix folder nor the file exists until WriteAll or a
  // registry write makes them.
  fs::path File() const { return folder_.path() / "Velonix" / "registry.json"; }

  TempFolder folder_;
  CapturingErrorSink errors_;
};

TEST_F(RegistryFileTest, ValuesSurviveARestartWithTheirTypesAndSpelling) {
  {
    // The inner scope destroys this registry before the second one is opened, so the values
    // checked later must have come from the file.
    RegistryFile registry(File());
    SysRegistryModule module(registry, &errors_);
    ASSERT_TRUE(module.SetValueRegistry(HKEY_CURRENT_USER, "Software\\Velonix", "Count", "1234", REG_DWORD));
    ASSERT_TRUE(
        module.SetValueRegistry(HKEY_CURRENT_USER, "Software\\Velonix", "Name", "caf\xc3\xa9", REG_SZ));
    // A lone 0xE9 byte is not valid UTF-8 and cannot stand in a JSON string. The value is
    // therefore expected as hex with its closing zero, 63 61 66 e9 00, while the UTF-8 spelling
    // above stays readable text.
    ASSERT_TRUE(module.SetValueRegistry(HKEY_CURRENT_USER, "Software\\Velonix", "Latin1", "caf\xe9", REG_SZ));
    HKEY key = 0;
    // Opens the key made above under another casing. The blob must land beside the other values,
    // under the spelling used first, as the JSON checks below show.
    ASSERT_EQ(registry.RegCreateKeyEx(HKEY_CURRENT_USER, "software\\VELONIX", 0, "", 0, KEY_ALL_BUT_SECURITY,
                                      &key, nullptr),
              ERROR_SUCCESS);
    const std::uint8_t blob[] = {0, 1, 2, 0xFF};
    ASSERT_EQ(registry.RegSetValueEx(key, "Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
    registry.RegCloseKey(key);
  }
  RegistryFile again(File());
  SysRegistryModule module(again, &errors_);
  // Key and value name both differ in case from what was written. The last argument is the
  // fallback, so "x" would mean that the lookup missed.
  EXPECT_EQ(module.GetValueRegistry(HKEY_CURRENT_USER, "SOFTWARE\\velonix", "count", "x"), "1234");
  EXPECT_EQ(module.GetValueRegistry(HKEY_CURRENT_USER, "Software\\Velonix", "Name", "x"), "caf\xc3\xa9");
  EXPECT_EQ(module.GetValueRegistry(HKEY_CURRENT_USER, "Software\\Velonix", "Latin1", "x"), "caf\xe9");
  HKEY key = 0;
  ASSERT_EQ(again.RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Velonix", 0, KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  std::uint8_t blob[8] = {};
  // Goes in as the room in the buffer, 8 bytes, and comes back as the length of the data, 4, which
  // then cuts the blob for the comparison.
  std::uint32_t size = sizeof blob;
  std::uint32_t type = 0;
  ASSERT_EQ(again.RegQueryValueEx(key, "BLOB", &type, blob, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(std::vector<std::uint8_t>(blob, blob + size), (std::vector<std::uint8_t>{0, 1, 2, 0xFF}));
  again.RegCloseKey(key);

  // The file is readable JSON in the documented form, keys as first spelt.
  const auto root = nlohmann::json::parse(ReadAll(File()));
  const auto& values = root.at("HKEY_CURRENT_USER").at("Software\\Velonix");
  // Whole objects are compared, so an extra or missing member fails as well as a wrong value.
  EXPECT_EQ(values.at("Count"), (nlohmann::json{{"type", 4}, {"dword", 1234}}));
  EXPECT_EQ(values.at("Name"), (nlohmann::json{{"type", 1}, {"sz", "caf\xc3\xa9"}}));
  EXPECT_EQ(values.at("Latin1"), (nlohmann::json{{"type", 1}, {"hex", "636166e900"}}));
  EXPECT_EQ(values.at("Blob"), (nlohmann::json{{"type", 3}, {"hex", "000102ff"}}));
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(RegistryFileTest, ReadingWritesNothingAndWritesLeaveNoTemporaryFiles) {
  RegistryFile registry(File());
  SysRegistryModule module(registry, &errors_);
  // With no file there, the cache mode reads as "0", and asking for it must not even create the
  // folder.
  EXPECT_EQ(module.GetCacheRegistry(), "0");
  EXPECT_FALSE(fs::exists(File().parent_path()));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(module.SetCacheRegistry(i));
  // Five writes have replaced the file by now; a temporary file left by one of them would show up
  // as a second name.
  EXPECT_EQ(FolderEntries(File().parent_path()), std::vector<std::string>{"registry.json"});
  // The mask keeps the group and other bits alone, so the check passes only if nobody but the
  // owner has access.
  EXPECT_EQ(fs::status(File()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

TEST_F(RegistryFileTest, HandWrittenSyncMode3BecomesTwoAndStaysTwoAfterTheProgramEnds) {
  // In a raw string the doubled backslashes reach the file as written and are JSON escapes, so the
  // key itself has single ones. "Other" is there to show that rewriting one value keeps its
  // neighbour.
  WriteAll(File(),
           R"({"HKEY_CURRENT_USER": {"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings":
                      {"SyncMode": {"type": 4, "dword": 3}, "Other": {"type": 1, "sz": "kept"}}}})");
  {
    RegistryFile registry(File());
    SysRegistryModule module(registry, &errors_);
    // True means that the stored 3 was changed to 2. The second call below finds 2, has nothing to
    // lower and returns false.
    EXPECT_TRUE(module.DowngradeCacheModeAtStartUp());
  }
  RegistryFile after(File());
  SysRegistryModule module(after, &errors_);
  EXPECT_EQ(module.GetCacheRegistry(), "2");
  EXPECT_EQ(module.GetValueRegistry(HKEY_CURRENT_USER, kInternetSettingsKey, "Other", "x"), "kept");
  EXPECT_FALSE(module.DowngradeCacheModeAtStartUp());
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(RegistryFileTest, AChangeByAnotherProcessIsSeenAtTheNextCall) {
  RegistryFile reader(File());
  SysRegistryModule reading(reader, &errors_);
  // Reading before the writer exists gives the reader a view of an empty registry, so the later
  // "3" proves that it looked at the file again.
  EXPECT_EQ(reading.GetCacheRegistry(), "0");
  {
    // A second RegistryFile on the same path stands in for the other process: the two objects
    // share nothing here but the file.
    RegistryFile writer(File());
    SysRegistryModule writing(writer, &errors_);
    ASSERT_TRUE(writing.SetCacheRegistry(3));
  }
  EXPECT_EQ(reading.GetCacheRegistry(), "3");
  // And the reader's own write keeps what the other one wrote.
  ASSERT_TRUE(reading.SetValueRegistry(HKEY_CURRENT_USER, "Software\\Other", "V", "1", REG_DWORD));
  // A fresh object has no earlier view, so it shows what the file holds after both writes.
  RegistryFile third(File());
  SysRegistryModule check(third, &errors_);
  EXPECT_EQ(check.GetCacheRegistry(), "3");
  EXPECT_EQ(check.GetValueRegistry(HKEY_CURRENT_USER, "Software\\Other", "V", "x"), "1");
}

TEST_F(RegistryFileTest, ADamagedFileIsMovedAsideAndTheRegistryStartsEmpty) {
  // In order: cut-off JSON, a root that is no object, a root key that is no object, a value
  // without a type, an odd number of hex digits, a dword of 2^32 (one more than 32 bits hold), a
  // value with two payloads, and binary bytes. The last needs its length of 16 given, since its
  // zero bytes would otherwise end the string early.
  const std::string damaged[] = {
      "{\"HKEY_CURRENT_USER\": {",
      "[1, 2, 3]",
      "{\"HKEY_CURRENT_USER\": 5}",
      "{\"HKEY_CURRENT_USER\": {\"K\": {\"V\": {\"dword\": 1}}}}",
      "{\"HKEY_CURRENT_USER\": {\"K\": {\"V\": {\"type\": 3, \"hex\": \"abc\"}}}}",
      "{\"HKEY_CURRENT_USER\": {\"K\": {\"V\": {\"type\": 4, \"dword\": 4294967296}}}}",
      "{\"HKEY_CURRENT_USER\": {\"K\": {\"V\": {\"type\": 4, \"dword\": 1, \"sz\": \"1\"}}}}",
      std::string("\x7f"
                  "ELF\0\0\x01garbage\xff\xfe",
                  16),
  };
  int round = 0;
  for (const auto& text : damaged) {
    SCOPED_TRACE(round);
    // Clears the .bad file of the round before; with it still there, this round's file would be
    // set aside under another name.
    fs::remove_all(File().parent_path());
    WriteAll(File(), text);
    ::testing::internal::CaptureStderr();
    // The constructor itself reads the file, reports the damage and moves it, so capturing stderr
    // around this one line is enough.
    RegistryFile registry(File());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, ::testing::HasSubstr("is damaged"));
    EXPECT_THAT(said, ::testing::HasSubstr("registry.json.bad"));
    fs::path bad = File();
    bad += ".bad";
    EXPECT_EQ(ReadAll(bad), text);  // nothing of it is lost
    EXPECT_FALSE(fs::exists(File()));

    SysRegistryModule module(registry, &errors_);
    EXPECT_EQ(module.GetCacheRegistry(), "0");
    // The registry that met the damage must still be able to write, and a new object must then
    // load the file without trouble.
    ASSERT_TRUE(module.SetCacheRegistry(2));
    RegistryFile reread(File());
    EXPECT_EQ(SysRegistryModule(reread, &errors_).GetCacheRegistry(), "2");
    ++round;
  }
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(RegistryFileTest, ASecondDamagedFileDoesNotReplaceTheFirstOneSetAside) {
  WriteAll(File(), "first {");
  ::testing::internal::CaptureStderr();
  { RegistryFile registry(File()); }
  WriteAll(File(), "second {");
  { RegistryFile registry(File()); }
  ::testing::internal::GetCapturedStderr();
  fs::path first = File();
  first += ".bad";
  // The name already taken gets a number before the ending: registry.json.bad first, then
  // registry.json.1.bad.
  fs::path second = File();
  second += ".1.bad";
  EXPECT_EQ(ReadAll(first), "first {");
  EXPECT_EQ(ReadAll(second), "second {");
}

TEST_F(RegistryFileTest, AFileFarLargerThanAnyRegistryIsSetAsideUnread) {
  // One byte more than 16 MiB, and nothing but spaces. Blank text counts as an empty registry, so
  // the size alone can be the reason for setting this file aside.
  WriteAll(File(), std::string(16 * 1024 * 1024 + 1, ' '));
  ::testing::internal::CaptureStderr();
  RegistryFile registry(File());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("larger than any registry file"));
  fs::path bad = File();
  bad += ".bad";
  EXPECT_EQ(fs::file_size(bad), 16u * 1024 * 1024 + 1);
  EXPECT_TRUE(SysRegistryModule(registry, &errors_).SetCacheRegistry(2));
}

TEST_F(RegistryFileTest, AnEmptyFileIsAnEmptyRegistry) {
  // Blank text is not damage: nothing is reported, and the values read as their defaults.
  WriteAll(File(), "  \n");
  ::testing::internal::CaptureStderr();
  RegistryFile registry(File());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(SysRegistryModule(registry, &errors_).GetCacheRegistry(), "0");
}

TEST_F(RegistryFileTest, AFailedWriteIsReportedAndKeepsTheOldValue) {
  // The folder cannot be made: a plain file stands where it should be.
  const fs::path blocked = folder_.path() / "blocked";
  // A plain file in the folder's place makes creating the folder fail even for root, which
  // permission bits would not do.
  WriteAll(blocked, "not a folder");
  RegistryFile registry(blocked / "registry.json");
  SysRegistryModule module(registry, &errors_);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(module.SetCacheRegistry(2));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("cannot write the registry file"));
  // The refused 2 must not linger in memory: a read still gives the value from before the write.
  EXPECT_EQ(module.GetCacheRegistry(), "0");
  // The failed call must also have closed the key handles it opened.
  EXPECT_EQ(registry.OpenKeyCount(), 0u);
}

TEST_F(RegistryFileTest, ManyThreadsWriteAndReadOneFile) {
  RegistryFile registry(File());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and outlives them, as they are joined below. Each thread has its own
    // module on the one shared registry.
    threads.emplace_back([&, t] {
      SysRegistryModule module(registry, &errors_);
      for (int i = 0; i < 25; ++i) {
        if (!module.SetValueRegistry(HKEY_CURRENT_USER, "Software\\Threads", "T" + std::to_string(t),
                                     std::to_string(i), REG_DWORD)) {
          ++failures;
        }
        // No other thread writes this value name, so the read must return what was just written. A
        // whole-file rewrite that dropped another thread's change would show here.
        if (module.GetValueRegistry(HKEY_CURRENT_USER, "Software\\Threads", "T" + std::to_string(t), "x") !=
            std::to_string(i)) {
          ++failures;
        }
        module.GetCacheRegistry();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  RegistryFile after(File());
  SysRegistryModule module(after, &errors_);
  for (int t = 0; t < 4; ++t) {
    // The last round writes i = 24, so each of the four values must end there, read from disk by a
    // new object.
    EXPECT_EQ(module.GetValueRegistry(HKEY_CURRENT_USER, "Software\\Threads", "T" + std::to_string(t), "x"),
              "24");
  }
  EXPECT_EQ(FolderEntries(File().parent_path()), std::vector<std::string>{"registry.json"});
}

TEST(RegistryFileDefaultPathTest, LivesUnderTheUsersConfigFolder) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The expected path is built from an absolute XDG_CONFIG_HOME; when it is unset or relative
  // there is nothing to compare with.
  if (xdg == nullptr || xdg[0] != '/') GTEST_SKIP() << "ctest sets XDG_CONFIG_HOME";
  EXPECT_EQ(RegistryFile::DefaultPath(), fs::path(xdg) / "Velonix" / "registry.json");
}

}  // namespace
}  // namespace velonix

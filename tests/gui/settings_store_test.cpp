// The settings store: defaults on a first start, the stored forms Ok writes,
// the loader's conversions, and damaged or odd files.
#include "gui/settings_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>
#include <cstdlib>
#include <optional>
#include <string>

#include "gui/setting_tab.h"
#include "gui/window_qt_app.h"
#include "settings/live_settings.h"

namespace velonix {
namespace {

// Runs the settings store against real ini files in a temporary folder and checks what it loads
// into a SettingTab, what it writes back, and which problems it tells. A typical test prepares a
// file or starts without one, calls Load with a fresh store and tab, then compares the nine
// control values and the texts caught by the error sink. The file-type lists and InterceptHttps
// are read through the store class without a tab. Raw files go through WriteAll, which needs the
// folder to exist beforehand, so tests call mkpath first where a file lies in a subfolder.
QByteArray ReadAll(const QString& file) {
  QFile f(file);
  // A missing file reads as empty bytes, so a test can check that a text was not stored even when
  // no file was made.
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.readAll();
}

// Replaces the whole file. The ASSERT leaves only this helper when the open fails, because it
// returns from the enclosing void function; the calling test runs on with the failure recorded.
void WriteAll(const QString& file, const QByteArray& text) {
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  // The Velonix subfolder is not made here. Tests that put a file there themselves call mkpath
  // first; the others leave its creation to the store.
  QString File() const { return folder_.filePath(QStringLiteral("Velonix/Velonix.ini")); }
  // A file of its own for each row: QSettings caches files by name.
  QString RowFile(int row) const { return folder_.filePath(QStringLiteral("row%1/Velonix.ini").arg(row)); }

  // Start-up's part: built-in values, the stored settings, end of start-up.
  void Load(SettingTab& tab, SettingsStore& store) {
    // The order matters: changes made between BeginStartUp and EndStartUp count as values in
    // effect, not as pending edits, so Cancel is disabled after a load.
    tab.BeginStartUp();
    store.LoadRegistryDefault(tab, &errors_);
    tab.EndStartUp();
  }

  // Reads the controls in kSettingKeys order: the three sliders as MaxByteFile, MsecRefresh,
  // Thread, then six boxes as 0 or 1. The expected vectors in these tests depend on that order.
  static std::vector<int> Values(const SettingTab& tab) {
    std::vector<int> values;
    for (const auto& key : kSettingKeys) values.push_back(tab.ControlValue(key.control));
    return values;
  }

  // Widgets need a QApplication, so it is obtained while the fixture is built, before a test body
  // creates a SettingTab.
  QApplication* app_ = testing::EnsureQtApp();
  QTemporaryDir folder_;
  CapturingErrorSink errors_;
  LiveSettings live_;
};

TEST_F(SettingsStoreTest, AFirstStartShowsTheDefaultsAndStoresNothingUntilOk) {
  SettingsStore store(File());
  EXPECT_TRUE(store.RecordRun());
  SettingTab tab(live_);
  Load(tab, store);
  // The size slider counts in fifths of the stored number: 500 on the slider is 100 in the file.
  EXPECT_EQ(Values(tab), (std::vector<int>{500, 1250, 5, 1, 1, 1, 1, 1, 1}));
  // With the slider at 500 this is 500 / 5 = 100, times 1000 = 100000. The division comes first
  // and is done in integers.
  EXPECT_EQ(live_.MaxByteFileSlide.load() / 5 * 1000, 100000);  // the size limit the slots take
  EXPECT_TRUE(errors_.Texts().empty());
  // RecordRun may already have written to the file, so the test looks for the absence of the
  // section and not of the file.
  EXPECT_THAT(ReadAll(File()).toStdString(), ::testing::Not(::testing::HasSubstr("[Setting]")));

  tab.CommandOk()->click();  // no save hook: the store is written here
  ASSERT_TRUE(store.SaveSettings(tab));
  // Reads through QSettings rather than raw bytes, so the check is on keys and values and not on
  // the layout of the file.
  QSettings written(File(), QSettings::IniFormat);
  const char* expected[][2] = {
      {"MaxByteFile", "100"},        {"MsecRefresh", "1250"},     {"Thread", "5"},
      {"StartOnPageCompleted", "1"}, {"FollowRemoteLinks", "1"},  {"FirstFollowLocalLinks", "1"},
      {"LoadPageContents", "1"},     {"SaveFilesIntoCache", "1"},
  };
  for (const auto& [key, text] : expected) {
    EXPECT_EQ(written.value(QStringLiteral("Setting/") + key).toString().toStdString(), text) << key;
  }
}

// RecordRun answers true for the first call on a file and false afterwards, also from a new store
// object, so the mark has to live in the file and not in the store.
TEST_F(SettingsStoreTest, TheFirstRunIsRecordedOncePerUser) {
  {
    SettingsStore store(File());
    EXPECT_TRUE(store.RecordRun());
  }
  SettingsStore again(File());
  EXPECT_FALSE(again.RecordRun());
  EXPECT_FALSE(SettingsStore(File()).RecordRun());
}

// Makes a full round trip: controls to file by way of the save hook, then file to a second tab
// that shares no state with the first.
TEST_F(SettingsStoreTest, OkStoresTheFormsAndTheNextStartReadsThemBack) {
  {
    SettingsStore store(File());
    SettingTab tab(live_);
    Load(tab, store);
    // Here Ok itself does the saving, through the hook, and the hook's result tells the tab
    // whether it worked.
    tab.hooks().save = [&] { return store.SaveSettings(tab); };
    // 503 is chosen because it is not a multiple of 5: 503 / 5 = 100.6 is stored as 101, which
    // comes back as 101 * 5 = 505 on the slider.
    tab.MaxByteFileSlide()->setValue(503);
    tab.MsecRefreshSlide()->setValue(1300);
    tab.ThreadSlide()->setValue(12);
    tab.FollowRemoteLinks()->click();
    tab.SaveFilesIntoCache()->click();
    tab.CommandOk()->click();
    EXPECT_TRUE(errors_.Texts().empty());
  }
  // The first store and tab are gone by now, so the raw bytes are read after their scope has
  // closed.
  const std::string text = ReadAll(File()).toStdString();
  EXPECT_THAT(text, ::testing::HasSubstr("MaxByteFile=101\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("MsecRefresh=1300\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("Thread=12\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("FollowRemoteLinks=0\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("SaveFilesIntoCache=0\n"));

  // A new LiveSettings ensures that the values checked below come from the file and not from what
  // the first tab left in live_.
  LiveSettings live;
  SettingsStore store(File());
  SettingTab tab(live);
  Load(tab, store);
  EXPECT_EQ(Values(tab), (std::vector<int>{505, 1300, 12, 1, 0, 1, 1, 0, 1}));
  EXPECT_EQ(tab.MaxByteFileLabel()->text(), "Max KBytes Files: 101");
  EXPECT_EQ(tab.Thread()->text(), "Concurrent Threads: 12");
  // FollowRemoteLinks was stored as 0, so the dependent box is greyed out, yet its own value is
  // still 1 in the vector above.
  EXPECT_FALSE(tab.FirstFollowLocalLinks()->isEnabled());
  EXPECT_FALSE(tab.CommandCancel()->isEnabled());
  EXPECT_EQ(live.MsecRefreshSlide.load(), 1300);
  EXPECT_FALSE(live.SaveFilesIntoCache.load());
}

// Limits are applied in the file's units before scaling: MaxByteFile=5 is raised to 20 and then
// shown as 20 * 5 = 100. Fractions round to the nearest whole number with halves going to the even
// one: 20.3 * 5 = 101.5 gives 102, while 1250.5 gives 1250. The clamped settings of one load share
// a single message, listed in kSettingKeys order and not in the order of the file, which is why
// MaxByteFile leads although Thread is written first.
TEST_F(SettingsStoreTest, StoredTextsAreConvertedAndClampedToTheControls) {
  const struct {
    const char* ini;
    std::vector<int> expected;
    const char* told;  // the loader's message for what was clamped; "" for none
  } rows[] = {
      {"MaxByteFile=20\n", {100, 1250, 5, 1, 1, 1, 1, 1, 1}, ""},
      {"MaxByteFile=20.3\nMsecRefresh=1250.5\n", {102, 1250, 5, 1, 1, 1, 1, 1, 1}, ""},
      {"Thread=99\nMsecRefresh=10\nMaxByteFile=5\n",
       {100, 200, 20, 1, 1, 1, 1, 1, 1},
       "Error 'Setting MaxByteFile is 5, less than 20: 20 is used; Setting MsecRefresh is 10, less than 200: "
       "200 is used; Setting Thread is 99, more than 20: 20 is used' in load registry default function"},
      {"Thread=0\nMsecRefresh=99999\nMaxByteFile=9999\n",
       {1000, 3000, 1, 1, 1, 1, 1, 1, 1},
       "Error 'Setting MaxByteFile is 9999, more than 200: 200 is used; Setting MsecRefresh is 99999, more "
       "than "
       "3000: 3000 is used; Setting Thread is 0, less than 1: 1 is used' in load registry default function"},
      {"StartOnPageCompleted=0\nLoadPageContents=2\nSaveFilesIntoCache=-1\n",
       {500, 1250, 5, 0, 1, 1, 1, 0, 1},
       "Error 'Setting LoadPageContents is 2, more than 1: 1 is used; Setting SaveFilesIntoCache is -1, less "
       "than "
       "0: 0 is used' in load registry default function"},
      {"Thread=\" 7 \"\n", {500, 1250, 7, 1, 1, 1, 1, 1, 1}, ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    ++n;
    SCOPED_TRACE(row.ini);
    // WriteAll cannot create folders, and each row's file lies in a folder of its own.
    QDir().mkpath(QFileInfo(RowFile(n)).absolutePath());
    WriteAll(RowFile(n), QByteArray("[Setting]\n") + row.ini);
    SettingsStore store(RowFile(n));
    LiveSettings live;
    SettingTab tab(live);
    // The sink belongs to the fixture and outlives the row, so texts from the row before must go.
    errors_.Clear();
    Load(tab, store);
    EXPECT_EQ(Values(tab), row.expected);
    if (row.told[0] == '\0') {
      EXPECT_TRUE(errors_.Texts().empty());
    } else {
      // Comparing the whole vector also proves that there was exactly one message, however many
      // values were clamped.
      EXPECT_EQ(errors_.Texts(), std::vector<std::string>{row.told});
    }
  }
}

// Spoils one key per pass and expects that key alone to fall back to its built-in value while the
// other eight load as stored.
TEST_F(SettingsStoreTest, ATextThatIsNotANumberIsToldAndTheOthersStillLoad) {
  // Every key holds a non-default value, so one can tell what was loaded.
  const char* texts[] = {"40", "2000", "9", "0", "0", "0", "0", "0", "0"};
  // The same values as the controls show them: the text 40 becomes 40 * 5 = 200 on the size
  // slider, the rest are unchanged.
  const std::vector<int> stored = {200, 2000, 9, 0, 0, 0, 0, 0, 0};
  const std::vector<int> built_in = {500, 1250, 5, 1, 1, 1, 1, 1, 1};
  for (std::size_t bad = 0; bad < kSettingKeys.size(); ++bad) {
    const std::string key(kSettingKeys[bad].key);
    SCOPED_TRACE(key);
    {
      // Written through QSettings and not WriteAll, because the same file name is used in each
      // pass and the cached copy must change with it. The inner scope ends this object, which
      // writes its changes out, before the store opens the file.
      QSettings ini(File(), QSettings::IniFormat);
      for (std::size_t i = 0; i < kSettingKeys.size(); ++i) {
        ini.setValue(QStringLiteral("Setting/") + QString::fromStdString(std::string(kSettingKeys[i].key)),
                     QString::fromLatin1(i == bad ? "abc" : texts[i]));
      }
    }

    errors_.Clear();
    SettingsStore store(File());
    LiveSettings live;
    SettingTab tab(live);
    Load(tab, store);
    std::vector<int> expected = stored;
    expected[bad] = built_in[bad];
    EXPECT_EQ(Values(tab), expected);
    EXPECT_EQ(errors_.Texts(),
              std::vector<std::string>{"Error 'Setting " + key +
                                       " is \"abc\", not a number' in load registry default function"});
    // Falling back to a built-in value is part of start-up, so it leaves nothing for Cancel to
    // undo.
    EXPECT_FALSE(tab.CommandCancel()->isEnabled());
  }
}

// These texts reach the loader in odd shapes: QSettings turns 1,2 into a list, for example, and
// the empty value is present but has no digits. Only the two ends of the message are compared, as
// the middle depends on how the value was read.
TEST_F(SettingsStoreTest, OddTextsGiveTheLoadMessageWithoutHarm) {
  const char* inis[] = {
      "[Setting]\nMaxByteFile=1,2\n",
      "[Setting]\nMaxByteFile=\n",
      "[Setting]\nMaxByteFile=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x1)\n",
      "[Setting]\nMaxByteFile=\"unterminated\n",
      "[Setting]\nMaxByteFile=0x64\n",
  };
  int n = 0;
  for (const char* ini : inis) {
    ++n;
    SCOPED_TRACE(ini);
    QDir().mkpath(QFileInfo(RowFile(n)).absolutePath());
    WriteAll(RowFile(n), ini);
    errors_.Clear();
    SettingsStore store(RowFile(n));
    LiveSettings live;
    SettingTab tab(live);
    Load(tab, store);
    EXPECT_EQ(Values(tab), (std::vector<int>{500, 1250, 5, 1, 1, 1, 1, 1, 1}));
    // The value check alone could not tell that 0x64 was refused: read as hexadecimal it would be
    // 100, which shows as 500, the same as the default. The message is what proves it. ASSERT is
    // used because the next lines index the first element.
    ASSERT_EQ(errors_.Texts().size(), 1u);
    EXPECT_THAT(errors_.Texts()[0], ::testing::StartsWith("Error 'Setting MaxByteFile "));
    EXPECT_THAT(errors_.Texts()[0], ::testing::EndsWith("' in load registry default function"));
  }
}

TEST_F(SettingsStoreTest, ADamagedFileIsCopiedAsideAndTheProgramGoesOn) {
  QDir().mkpath(QFileInfo(File()).absolutePath());
  // The length is given because the text holds a zero byte, where a plain C string would end after
  // two bytes.
  const QByteArray damaged("\xff\xfe\x00[Setting]\nThread=7\n\x01garbage\n[Setting\n=x\n", 40);
  WriteAll(File(), damaged);
  // Held by pointer so that the test can end this store before it opens the file again with
  // another.
  auto store = std::make_unique<SettingsStore>(File());
  ASSERT_EQ(store->Problems().size(), 1u);
  const std::string said = store->Problems()[0];
  EXPECT_THAT(said, ::testing::HasSubstr("is damaged"));
  EXPECT_THAT(said, ::testing::HasSubstr("Velonix.ini.bad"));
  // With a single problem the box is that problem's text and nothing more.
  EXPECT_EQ(store->ProblemsBox(), said);
  // The copy must match byte for byte, so that nothing the user had in the file is lost when Ok
  // rewrites it.
  EXPECT_EQ(ReadAll(File() + ".bad"), damaged);

  SettingTab tab(live_);
  Load(tab, *store);  // whatever could be read; nothing stops
  tab.ThreadSlide()->setValue(3);
  EXPECT_TRUE(store->SaveSettings(tab));
  EXPECT_EQ(ReadAll(File() + ".bad"), damaged);  // the copy outlives the rewrite
  store.reset();
  SettingsStore again(File());
  EXPECT_EQ(again.ReadSetting("Thread", "x"), "3");
}

TEST_F(SettingsStoreTest, AStoreThatCannotBeWrittenMakesOkSaySo) {
  // A plain file stands where the folder should be.
  WriteAll(folder_.filePath(QStringLiteral("blocked")), "not a folder");
  SettingsStore store(folder_.filePath(QStringLiteral("blocked/Velonix.ini")));
  SettingTab tab(live_);
  // Load hands the sink to the loader only. The message about a failed save comes from the tab,
  // which needs the sink set separately.
  tab.SetErrorSink(&errors_);
  Load(tab, store);
  bool minimised = false;
  tab.hooks().save = [&] { return store.SaveSettings(tab); };
  tab.hooks().minimize_window = [&] { minimised = true; };
  ::testing::internal::CaptureStderr();
  // The failure is told in two places: the store puts the cause on stderr and returns false, and
  // the tab then reports that the settings could not be saved and leaves the window up.
  tab.CommandOk()->click();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("cannot write the settings file"));
  EXPECT_EQ(errors_.Texts(),
            std::vector<std::string>{"Error 'The settings could not be saved' in command ok click function"});
  EXPECT_FALSE(minimised);
}

// A key that is absent gives the built-in list silently; one that is present but unusable gives it
// with a message. One bad ending rejects the whole list: htm,*.png does not keep htm. Unquoted
// commas make QSettings return a list, which comes back joined with a comma and a space, while a
// quoted text keeps its form.
TEST_F(SettingsStoreTest, TheFileTypeListsComeFromTheFileOrFallBackToTheBuiltInOnes) {
  struct Row {
    const char* ini;  // the [Setting] lines
    std::string text_types;
    std::string cacheable_types;
    const char* said;  // the problem told; "" for none
  };
  const std::string text(kTextFileTypesKey.default_text);
  const std::string cacheable(kCacheableFileTypesKey.default_text);
  const Row rows[] = {
      {"Thread=7\n", text, cacheable, ""},
      {"CacheableFileTypes=htm,html,gif,png,webp,svg,css,js\n", text,
       "htm, html, gif, png, webp, svg, css, js", ""},
      {"CacheableFileTypes=\"htm,png\"\nTextFileTypes=htm\n", "htm", "htm,png", ""},
      {"TextFileTypes=\n", text, cacheable, "The setting TextFileTypes in "},
      {"CacheableFileTypes=,,,\n", text, cacheable, "names no file-name ending; the built-in list htm,html"},
      {"CacheableFileTypes=htm,*.png\n", text, cacheable, "the ending \"*.png\" is no file-name ending"},
      {"TextFileTypes=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x5zz)\n", text, cacheable,
       "The setting TextFileTypes in "},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ini);
    const QString file = RowFile(++n);
    QDir().mkpath(QFileInfo(file).absolutePath());
    WriteAll(file, QByteArray("[Setting]\n") + row.ini);
    SettingsStore store(file);
    // ReadFileTypes adds what it finds wrong to the store's Problems, so both lists are read
    // before the problems are gathered.
    const std::string text_types = store.ReadFileTypes(kTextFileTypesKey);
    const std::string cacheable_types = store.ReadFileTypes(kCacheableFileTypesKey);
    std::string said;
    for (const std::string& problem : store.Problems()) said += problem;
    EXPECT_EQ(text_types, row.text_types);
    EXPECT_EQ(cacheable_types, row.cacheable_types);
    if (row.said[0] == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_THAT(said, ::testing::HasSubstr(row.said));
      EXPECT_THAT(said, ::testing::HasSubstr("is used. Write the endings separated by commas"));
    }
  }
}

// SaveSettings must change its own keys and leave others in the section alone, since the file-type
// lists have no control on the tab.
TEST_F(SettingsStoreTest, OkKeepsTheFileTypeListsItDoesNotWrite) {
  QDir().mkpath(QFileInfo(File()).absolutePath());
  WriteAll(File(), "[Setting]\nCacheableFileTypes=htm,png,webp\nTextFileTypes=htm\n");
  {
    SettingsStore store(File());
    SettingTab tab(live_);
    Load(tab, store);
    tab.ThreadSlide()->setValue(9);
    ASSERT_TRUE(store.SaveSettings(tab));
  }
  // Read back under another name: QSettings caches files by name.
  QDir().mkpath(QFileInfo(RowFile(0)).absolutePath());
  // QFile::copy does not overwrite an existing file; the name is free because the temporary folder
  // is new for each test.
  ASSERT_TRUE(QFile::copy(File(), RowFile(0)));
  SettingsStore reread(RowFile(0));
  const std::string cacheable = reread.ReadFileTypes(kCacheableFileTypesKey);
  EXPECT_TRUE(reread.Problems().empty());
  // Rewriting the file may change the spacing of the list, so both forms are accepted.
  EXPECT_THAT(cacheable, ::testing::AnyOf("htm,png,webp", "htm, png, webp"));
  EXPECT_EQ(reread.ReadFileTypes(kTextFileTypesKey), "htm");
  EXPECT_EQ(reread.ReadSetting("Thread", "x"), "9");
}

TEST_F(SettingsStoreTest, EveryBadValueOfTheFileIsToldInOneBox) {
  QDir().mkpath(QFileInfo(File()).absolutePath());
  WriteAll(File(),
           "[Setting]\nThread=abc\nMsecRefresh=99999\nLoadPageContents=2\nTextFileTypes=,\n"
           "[Proxy]\nInterceptHttps=perhaps\n");
  SettingsStore store(File());
  LiveSettings live;
  SettingTab tab(live);
  tab.BeginStartUp();
  // With no sink the loader's message is kept by the store and comes out later through
  // ProblemsBox.
  store.LoadRegistryDefault(tab, nullptr);  // the box waits for the rest
  tab.EndStartUp();
  EXPECT_TRUE(errors_.Texts().empty());
  // Called for its side effect: an unusable list is added to the store's problems. The second call
  // adds nothing, as that key is absent.
  store.ReadFileTypes(kTextFileTypesKey);
  store.ReadFileTypes(kCacheableFileTypesKey);
  std::string intercept;
  // ReadInterceptHttps is static and cannot add to this store's problems, so its text comes back
  // through the pointer and is handed to ProblemsBox.
  EXPECT_EQ(SettingsStore::ReadInterceptHttps(File(), &intercept), std::nullopt);
  const std::string box = store.ProblemsBox({intercept});
  const std::string path = File().toStdString();
  // The box keeps a fixed order: the loader's message, the file-type lists, the texts passed in,
  // then where the settings are kept. The lone comma in the file is read as a list of two empty
  // items, hence the quoted ", " in the second line.
  const std::vector<std::string> lines = {
      "Error 'Setting MsecRefresh is 99999, more than 3000: 3000 is used; Setting Thread is \"abc\", not a "
      "number; "
      "Setting LoadPageContents is 2, more than 1: 1 is used' in load registry default function",
      "The setting TextFileTypes in " + path +
          " is \", \": it names no file-name ending; the built-in list htm,html,shtml,asp,hts,htx is used. "
          "Write "
          "the endings separated by commas, such as htm,html,png.",
      "[Proxy] InterceptHttps in " + path +
          " is \"perhaps\", neither true nor false, so it is left out: https pages are served from the cache "
          "only for the browser --launch-browser starts. Write InterceptHttps=true or InterceptHttps=false.",
      "The settings are in " + path + "; Ok on the Setting tab stores the values now shown there.",
  };
  std::string expected;
  for (const std::string& line : lines) expected += (expected.empty() ? "" : "\n") + line;
  EXPECT_EQ(box, expected);
  // What could be used is.
  EXPECT_EQ(Values(tab), (std::vector<int>{500, 3000, 5, 1, 1, 1, 1, 1, 1}));
}

// No value means unset, which differs from false. An absent key is silent, but a key with an empty
// value is told, as is a word that is neither yes nor no. The spelling On shows that case does not
// matter there.
TEST_F(SettingsStoreTest, InterceptHttpsIsOnOffOrUnsetAndAnythingElseIsTold) {
  const struct {
    const char* ini;
    std::optional<bool> value;
    bool told;
  } rows[] = {
      {"", std::nullopt, false},
      {"[Proxy]\nInterceptHttps=true\n", true, false},
      {"[Proxy]\nInterceptHttps=On\n", true, false},
      {"[Proxy]\nInterceptHttps=1\n", true, false},
      {"[Proxy]\nInterceptHttps=false\n", false, false},
      {"[Proxy]\nInterceptHttps=no\n", false, false},
      {"[Proxy]\nInterceptHttps=perhaps\n", std::nullopt, true},
      {"[Proxy]\nInterceptHttps=\n", std::nullopt, true},
      {"[Setting]\nInterceptHttps=true\n", std::nullopt, false},  // another section's key
  };
  int n = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ini);
    const QString file = RowFile(++n);
    QDir().mkpath(QFileInfo(file).absolutePath());
    WriteAll(file, row.ini);
    std::string problem;
    EXPECT_EQ(SettingsStore::ReadInterceptHttps(file, &problem), row.value);
    EXPECT_EQ(!problem.empty(), row.told) << problem;
    if (row.told) {
      EXPECT_THAT(problem, ::testing::HasSubstr("Write InterceptHttps=true or InterceptHttps=false."));
    }
  }
}

TEST(SettingsStoreDefaultTest, IsTheUsersVelonixIni) {
  testing::EnsureQtApp();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The expected path is built from the variable, so the test is skipped where it is unset or not
  // absolute.
  if (xdg == nullptr || xdg[0] != '/') GTEST_SKIP() << "ctest sets XDG_CONFIG_HOME";
  EXPECT_EQ(SettingsStore::DefaultFileName().toStdString(), std::string(xdg) + "/Velonix/Velonix.ini");
}

}  // namespace
}  // namespace velonix

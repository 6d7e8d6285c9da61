// The user's controls over the store: its limit and the hosts kept out, read
// from and written to the settings file, the Setting tab's "More..." dialog,
// and File > Empty the store..., which asks first, empties the store and the
// register, keeps the browsers' profiles and leaves the proxy serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <fstream>

#include "gui/app_test_support.h"
#include "gui/setting_tab.h"
#include "gui/settings_store.h"
#include "gui/store_settings_dialog.h"
#include "platform/proxy/caching_proxy.h"
#include "platform/store/cache_store.h"
#include "proxy/proxy_test_client.h"
#include "support/origin_server.h"
#include "support/test_pages.h"

namespace velonix::testing {
namespace {

using ::testing::HasSubstr;

// Makes the missing parent folders first, since QFile::open creates a file but no folders.
// ASSERT_TRUE returns from this helper only: a failed open marks the test as failed, but the
// caller goes on.
void WriteFile(const QString& file, const QByteArray& text) {
  QDir().mkpath(QFileInfo(file).absolutePath());
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class StoreSettingsFileTest : public ::testing::Test {
 protected:
  // A file of its own for each row: QSettings caches files by name.
  QString RowFile(int row) const { return folder_.filePath(QStringLiteral("row%1/Velonix.ini").arg(row)); }

  QApplication* app_ = EnsureQtApp();
  QTemporaryDir folder_;
};

TEST_F(StoreSettingsFileTest, TheLimitAndTheHostsComeFromTheFileAndBadValuesAreTold) {
  struct Row {
    const char* ini;  // the [Store] lines
    int limit_mib;
    std::vector<std::string> hosts;
    const char* said;  // in the problems; "" for none
  };
  // An unreadable limit falls back to 1024, while a number out of range is moved to the nearest
  // bound: 4 becomes 16 and 99999999 becomes 1048576. QSettings reads an unquoted comma as a list
  // and a quoted value as one string, so both ways of writing hosts have a row. A bad host is left
  // out and the good one beside it stays.
  const Row rows[] = {
      {"", 1024, {}, ""},
      {"LimitMiB=256\n", 256, {}, ""},
      {"LimitMiB=lots\n", 1024, {}, "[Store] LimitMiB in "},
      {"LimitMiB=4\n", 16, {}, "is 4, less than 16: 16 is used. Write a whole number of MiB"},
      {"LimitMiB=99999999\n", 1048576, {}, "more than 1048576"},
      {"ExcludedHosts=ads.test, Tracker.Test\n", 1024, {"ads.test", "tracker.test"}, ""},
      {"ExcludedHosts=\"ads.test cdn.test\"\n", 1024, {"ads.test", "cdn.test"}, ""},
      {"ExcludedHosts=ads.test, http://x.test/\n", 1024, {"ads.test"}, "[Store] ExcludedHosts in "},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ini);
    // n is raised before use, so the rows take files 1 to 8; the check after the loop relies on
    // the URL row being the eighth.
    const QString file = RowFile(++n);
    WriteFile(file, QByteArray("[Setting]\nThread=5\n[Store]\n") + row.ini);
    SettingsStore store(file);
    const StoreControls controls = store.ReadStoreControls();
    EXPECT_EQ(controls.limit_mib, row.limit_mib);
    EXPECT_EQ(controls.excluded_hosts, row.hosts);
    const std::string said = Joined(store.Problems());
    if (row.said[0] == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_THAT(said, HasSubstr(row.said));
      EXPECT_THAT(said, HasSubstr(file.toStdString()));
      // In the one box of the file's problems, as the others are.
      EXPECT_THAT(store.ProblemsBox(), HasSubstr(row.said));
    }
  }
  // Reads the eighth row's file again to see that the message quotes the very entry that was
  // refused. The lambda returns a copy of the lines, because a deduced return type is a value, so
  // they outlive the local store.
  EXPECT_THAT(Joined([&] {
                SettingsStore store(RowFile(8));
                store.ReadStoreControls();
                return store.Problems();
              }()),
              HasSubstr("\"http://x.test/\" is no host name"));
}

TEST_F(StoreSettingsFileTest, WrittenValuesAreReadBackAndTheRestOfTheFileStays) {
  const QString file = RowFile(0);
  WriteFile(file, "[Setting]\nThread=7\nCacheableFileTypes=htm,png\n");
  {
    SettingsStore store(file);
    ASSERT_TRUE(store.SaveStoreControls({300, {"ads.test", "[2001:db8::1]"}}));
  }
  // Read under another name: QSettings shares one cached content among objects on the same file,
  // so opening the first name again could show values that had not reached the disk.
  const QString copy = RowFile(1);
  QDir().mkpath(QFileInfo(copy).absolutePath());
  ASSERT_TRUE(QFile::copy(file, copy));
  SettingsStore reread(copy);
  const StoreControls controls = reread.ReadStoreControls();
  EXPECT_TRUE(reread.Problems().empty()) << Joined(reread.Problems());
  EXPECT_EQ(controls.limit_mib, 300);
  EXPECT_EQ(controls.excluded_hosts, (std::vector<std::string>{"ads.test", "[2001:db8::1]"}));
  // The default "x" would come back if saving the store's values had dropped the Thread line.
  EXPECT_EQ(reread.ReadSetting("Thread", "x"), "7");
  EXPECT_EQ(reread.ReadFileTypes(kCacheableFileTypesKey), "htm, png");
}

TEST_F(StoreSettingsFileTest, AFileThatCannotBeWrittenSaysSo) {
  // A plain file stands where the folder would have to be, so the path cannot be created whatever
  // rights the test runs with.
  WriteFile(folder_.filePath(QStringLiteral("blocked")), "not a folder");
  SettingsStore store(folder_.filePath(QStringLiteral("blocked/Velonix.ini")));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(store.SaveStoreControls({64, {"ads.test"}}));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("cannot write the settings file"));
}

// The window with a real store in its temporary folder.
class StoreControlsTest : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    store_ = std::make_unique<CacheStore>(StoreFolder());
  }
  void TearDown() override {
    FormTest::TearDown();
    // The proxy was given *store_ and serves from it, so it goes here, while the store still
    // lives.
    proxy_.reset();
  }
  std::filesystem::path StoreFolder() const { return Path("cache/velonix").toStdString(); }

  // The window gets a bare pointer, so store_ stays the owner and must outlive the form's use of
  // it. The confirm hook notes the question and reads answer_ only when it is asked, which lets a
  // test change the answer between two triggers.
  FormOptions StoreOptions() {
    FormOptions options = Options();
    options.cache_store = store_.get();
    options.confirm = [this](const QString& question) {
      questions_.push_back(question.toStdString());
      return answer_;
    };
    return options;
  }
  VelonixForm& Started() {
    VelonixForm& form = MakeForm(StoreOptions());
    // An EXPECT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(form.Form_Load());
    form.ShowAfterStartUp();
    PumpOnce();
    return form;
  }

  std::unique_ptr<CacheStore> store_;
  std::unique_ptr<CachingProxy> proxy_;
  std::vector<std::string> questions_;
  bool answer_ = false;
};

TEST_F(StoreControlsTest, StartUpPutsTheStoredLimitAndHostsToUse) {
  WriteSettings("[Store]\nLimitMiB=64\nExcludedHosts=ads.test\n");
  VelonixForm& form = Started();
  // The setting is in MiB and the capacity in bytes: 64 << 20 is 67108864.
  EXPECT_EQ(store_->Capacity(), std::uint64_t{64} << 20);
  EXPECT_TRUE(form.module().Excluded.ExcludesUrl("http://www.ads.test/a.gif"));
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(StoreControlsTest, ABadStoredValueIsToldAtStartUpAndTheDefaultUsed) {
  WriteSettings("[Store]\nLimitMiB=big\nExcludedHosts=ads.test:81\n");
  VelonixForm& form = Started();
  EXPECT_EQ(store_->Capacity(), std::uint64_t{1} << 30);
  // A host with a port is refused as a whole; the port is not cut off to keep the host.
  EXPECT_EQ(form.module().Excluded.Hosts(), std::vector<std::string>{});
  // Both bad values are told in one message, not one each; the ASSERT also guards the [0] below.
  ASSERT_EQ(errors_.Texts().size(), 1u);
  EXPECT_THAT(errors_.Texts()[0], HasSubstr("[Store] LimitMiB in "));
  EXPECT_THAT(errors_.Texts()[0], HasSubstr("\"ads.test:81\" is no host name"));
}

TEST_F(StoreControlsTest, TheMoreDialogKeepsWhatIsTypedUntilItIsRightThenStoresAndUsesIt) {
  VelonixForm& form = Started();
  form.FileSetting_Click();
  ASSERT_NE(form.StoreMore(), nullptr);
  EXPECT_EQ(form.StoreMore()->parentWidget(), static_cast<QWidget*>(form.Setting()));
  form.StoreMore()->click();
  // The pointer is null until the dialog has been made, so it is tested before isVisible(), and
  // the event loop runs while waiting.
  ASSERT_TRUE(PumpUntil([&] { return form.StoreDialog() != nullptr && form.StoreDialog()->isVisible(); }));
  StoreSettingsDialog* dialog = form.StoreDialog();
  EXPECT_EQ(dialog->Limit()->value(), 1024);
  dialog->Limit()->setValue(200);
  dialog->Hosts()->setPlainText("ads.test\nhttp://tracker.test/x\n");
  // The values are taken together or not at all: one bad line holds back the good host ads.test
  // and the new limit of 200 too. The dialog stays open with the typed text unchanged, as the
  // checks below show.
  EXPECT_FALSE(dialog->TakeValues());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_THAT(dialog->Problem()->text().toStdString(),
              HasSubstr("\"http://tracker.test/x\" is no host name"));
  EXPECT_EQ(dialog->Hosts()->toPlainText(), "ads.test\nhttp://tracker.test/x\n");
  EXPECT_EQ(form.module().Excluded.Hosts(), std::vector<std::string>{});
  EXPECT_EQ(store_->Capacity(), std::uint64_t{1} << 30);

  dialog->Hosts()->setPlainText("ads.test\ntracker.test\n");
  EXPECT_TRUE(dialog->TakeValues());
  EXPECT_EQ(form.module().Excluded.Hosts(), (std::vector<std::string>{"ads.test", "tracker.test"}));
  EXPECT_EQ(store_->Capacity(), std::uint64_t{200} << 20);
  // In the file, for the next start.
  const QString copy = Path("copy/Velonix.ini");
  QDir().mkpath(Path("copy"));
  ASSERT_TRUE(QFile::copy(SettingsFile(), copy));
  SettingsStore reread(copy);
  const StoreControls stored = reread.ReadStoreControls();
  EXPECT_EQ(stored.limit_mib, 200);
  EXPECT_EQ(stored.excluded_hosts, (std::vector<std::string>{"ads.test", "tracker.test"}));
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(StoreControlsTest, EmptyTheStoreAsksFirstAndKeepsTheProfilesAndTheProxyServing) {
  VelonixForm& form = Started();
  OriginServer origin;
  origin.Route("/a.html", HtmlPage("alpha"));
  CachingProxyOptions proxy_options;
  proxy_options.listen_port = 0;
  proxy_options.upstream_from_environment = false;
  // Once a session: what this run stored is served at once.
  proxy_options.sync_mode = [] { return 2; };
  proxy_ = std::make_unique<CachingProxy>(*store_, proxy_options);
  ASSERT_TRUE(proxy_->Start().ok);
  const auto get = [&] {
    ProxyClient client(proxy_->port());
    client.Send(ProxyRequest("GET", origin.Url("/a.html")));
    return client.Read();
  };
  ASSERT_TRUE(get());
  ASSERT_TRUE(get());
  // Two requests but one hit: the second answer came from the store, so there is something to
  // empty.
  ASSERT_EQ(origin.Hits("/a.html"), 1u);
  ASSERT_TRUE(store_->Contains(origin.Url("/a.html")));
  // Entered by hand, so that the register's count has somewhere to fall from: 1 here, 0 after the
  // store is emptied.
  form.module().Register.InsertCache(origin.Url("/a.html"), true);
  // Profiles where the browsers keep them, and one an older version left in
  // the cache folder.
  const std::filesystem::path old_profile = StoreFolder() / "firefox-profile";
  const std::filesystem::path profile = Path("data/velonix/chromium-profile").toStdString();
  for (const auto& dir : {old_profile, profile}) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Cookies") << "session=kept";
  }

  // No: nothing changes.
  answer_ = false;
  form.FileEmptyStore->trigger();
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_THAT(questions_[0], HasSubstr("Empty the store?"));
  EXPECT_THAT(questions_[0], HasSubstr("logins, history and sessions"));
  EXPECT_TRUE(store_->Contains(origin.Url("/a.html")));
  EXPECT_EQ(form.module().Register.Count(), 1);

  answer_ = true;
  form.FileEmptyStore->trigger();
  EXPECT_EQ(questions_.size(), 2u);
  EXPECT_FALSE(store_->Contains(origin.Url("/a.html")));
  // Zero although the file in old_profile still lies inside the store's folder, so the size does
  // not count profiles.
  EXPECT_EQ(store_->SizeOnDisk(), 0u);
  EXPECT_EQ(form.module().Register.Count(), 0);
  EXPECT_FALSE(form.module().Register.IsCached(origin.Url("/a.html")));
  for (const auto& dir : {old_profile, profile}) {
    std::ifstream cookies(dir / "Cookies");
    std::string text;
    std::getline(cookies, text);
    EXPECT_EQ(text, "session=kept") << dir;
  }

  // The proxy goes on: asked again, then served from the store again.
  auto again = get();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body(), "alpha");
  // The second hit shows that the page was really gone; the count then staying at 2 shows that the
  // proxy stored it anew.
  EXPECT_EQ(origin.Hits("/a.html"), 2u);
  auto stored = get();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body(), "alpha");
  EXPECT_EQ(origin.Hits("/a.html"), 2u);
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(StoreControlsTest, TheMenuEntrySitsBeforeIconize) {
  VelonixForm& form = Started();
  const QList<QAction*> actions = form.FileMenu->actions();
  const auto at = actions.indexOf(form.FileEmptyStore);
  ASSERT_GE(at, 0);
  // value() gives a null pointer past the end, so an entry in last place fails the check instead
  // of reading out of range.
  EXPECT_EQ(actions.value(at + 1), form.FileIconize);
  EXPECT_EQ(form.FileEmptyStore->text(), QString::fromUtf8("Empty the &store…"));
}

}  // namespace
}  // namespace velonix::testing

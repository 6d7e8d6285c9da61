// The desktop's conventions around the main window: a second start brings
// the running window forward, the settings file's problems come in one box,
// File > Start with the desktop, the usual keys, the About window in the
// desktop's palette; and what they rest on (the instance socket, the
// autostart entry, the stamped lines of standard error).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSlider>
#include <QStandardPaths>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/about_window.h"
#include "gui/app_test_support.h"
#include "gui/autostart.h"
#include "gui/instance_channel.h"
#include "gui/log.h"
#include "gui/setting_tab.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

bool InTheTray(const VelonixForm& form) { return form.isHidden() || form.isMinimized(); }

QString ReadAll(const QString& file) {
  QFile f(file);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// --- a second start ------------------------------------------------------------

TEST_F(FormTest, ASecondStartBringsTheRunningWindowForward) {
  // Not a first run, whose readme would bring the window up by itself.
  WriteSettings("[Run]\nFirstRunDone=1\n");
  VelonixForm& first = StartedForm();
  ASSERT_FALSE(first.module().FirstRun);
  ASSERT_TRUE(InTheTray(first));

  VelonixForm& second = MakeForm(Options());
  EXPECT_FALSE(second.Form_Load());
  EXPECT_THAT(errors_.Texts(), ElementsAre("Error, Velonix already running"));
  EXPECT_THAT(exit_codes_, ElementsAre(1));
  EXPECT_TRUE(PumpUntil([&] { return first.isVisible() && !first.isMinimized(); }, 5s));
  EXPECT_TRUE(first.IETimer->isActive());

  // Once the first has ended there is nobody to ask, and a new one starts.
  first.CloseProgram();
  EXPECT_FALSE(QFile::exists(InstanceChannel::SocketPath(Path("run"))));
  errors_.Clear();
  EXPECT_TRUE(MakeForm(Options()).Form_Load());
  EXPECT_THAT(errors_.Texts(), IsEmpty());
}

TEST(InstanceChannel, HearsShowAndNothingElse) {
  EnsureQtApp();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  InstanceChannel channel;
  int shown = 0;
  QObject::connect(&channel, &InstanceChannel::ShowRequested, [&] { ++shown; });
  // Nobody listens yet: the ask fails at once, it does not wait.
  EXPECT_FALSE(InstanceChannel::AskToShow(dir.path(), 2000));

  // A socket file left by a copy that is gone does not stand in the way.
  QFile leftover(InstanceChannel::SocketPath(dir.path()));
  ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
  leftover.close();
  ASSERT_EQ(channel.Listen(dir.path()), "");
  EXPECT_TRUE(channel.Listening());

  EXPECT_TRUE(InstanceChannel::AskToShow(dir.path(), 2000));
  ASSERT_TRUE(PumpUntil([&] { return shown == 1; }, 10s));

  for (const QByteArray& other : {QByteArray("hide\n"), QByteArray("show"), QByteArray(200, 'x')}) {
    QLocalSocket peer;
    peer.connectToServer(InstanceChannel::SocketPath(dir.path()));
    ASSERT_TRUE(peer.waitForConnected(2000));
    peer.write(other);
    ASSERT_TRUE(peer.waitForBytesWritten(2000));
    PumpUntil([] { return false; }, 200ms);
    peer.disconnectFromServer();
  }
  PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(shown, 1);

  channel.Close();
  EXPECT_FALSE(channel.Listening());
  EXPECT_FALSE(InstanceChannel::AskToShow(dir.path(), 2000));
}

// A peer of another user is refused even where it can reach the socket.
TEST(InstanceChannel, AnotherUsersRequestIsNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to send from another user";
  EnsureQtApp();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  InstanceChannel channel;
  ASSERT_EQ(channel.Listen(dir.path()), "");
  int shown = 0;
  QObject::connect(&channel, &InstanceChannel::ShowRequested, [&] { ++shown; });
  // As if the folder and the socket were open to all.
  const QString path = InstanceChannel::SocketPath(dir.path());
  QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                        QFileDevice::ExeGroup | QFileDevice::ExeOther);
  ::chmod(path.toLocal8Bit().constData(), 0777);

  ::testing::internal::CaptureStderr();
  const std::string where = path.toStdString();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    const char request[] = "show\n";
    if (::write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) ::_exit(5);
    ::_exit(0);
  }
  int status = -1;
  PumpUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s);
  PumpUntil([] { return false; }, 500ms);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could not reach the socket";
  EXPECT_EQ(shown, 0);
  EXPECT_THAT(said, HasSubstr("refused a request on the instance socket from user 65534"));
}

// --- the settings file ---------------------------------------------------------

TEST_F(FormTest, EveryBadValueOfTheSettingsFileIsToldInOneBoxAtStartUp) {
  const char* saved = std::getenv("VELONIX_HELP_BASE_URL");
  const std::string keep = saved ? saved : "";
  ::unsetenv("VELONIX_HELP_BASE_URL");
  WriteSettings(
      "[Setting]\nThread=abc\nMsecRefresh=99999\nCacheableFileTypes=htm,*.png\n"
      "[Help]\nBaseUrl=ftp://help.example/\n");
  FormOptions options = Options();
  options.help_base_url.clear();
  options.settings_problems = {"A problem the caller found."};
  VelonixForm& form = MakeForm(std::move(options));
  ASSERT_TRUE(form.Form_Load());
  if (saved) ::setenv("VELONIX_HELP_BASE_URL", keep.c_str(), 1);

  ASSERT_EQ(errors_.Texts().size(), 1u);
  const std::string box = errors_.Texts()[0];
  EXPECT_THAT(box, ::testing::StartsWith("Error 'Setting MsecRefresh is 99999, more than 3000: 3000 is used; "
                                         "Setting Thread is \"abc\", not a number' in load registry default "
                                         "function\n"));
  EXPECT_THAT(box, HasSubstr("The setting CacheableFileTypes in " + SettingsFile().toStdString()));
  EXPECT_THAT(box, HasSubstr("\nA problem the caller found.\n"));
  EXPECT_THAT(box, HasSubstr("[Help] BaseUrl in " + SettingsFile().toStdString() +
                             " is \"ftp://help.example/\", not an http address of a folder"));
  // What could be used is, and the program runs.
  EXPECT_EQ(form.Setting()->MsecRefreshSlide()->value(), 3000);
  EXPECT_EQ(form.Setting()->ThreadSlide()->value(), 5);
  EXPECT_TRUE(form.IETimer->isActive());
  EXPECT_THAT(exit_codes_, IsEmpty());
}

TEST_F(FormTest, AGoodSettingsFileShowsNoBox) {
  WriteSettings("[Setting]\nThread=7\nMsecRefresh=1300\n[Proxy]\nInterceptHttps=true\n");
  StartedForm();
  EXPECT_THAT(errors_.Texts(), IsEmpty());
}

// --- Start with the desktop ---------------------------------------------------

TEST_F(FormTest, StartWithTheDesktopWritesAndRemovesTheAutostartEntry) {
  VelonixForm& form = StartedForm();
  const QString file = Path("config/autostart/velonix.desktop");
  EXPECT_TRUE(form.FileAutostart->isCheckable());
  EXPECT_FALSE(form.FileAutostart->isChecked());

  form.FileAutostart->trigger();
  EXPECT_TRUE(form.FileAutostart->isChecked());
  const QString entry = ReadAll(file);
  EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n")) << entry.toStdString();
  EXPECT_TRUE(entry.contains("\nExec=" + Path("velonix") + "\n")) << entry.toStdString();
  EXPECT_TRUE(entry.contains("\nType=Application\n"));
  const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
  if (!validate.isEmpty()) {
    QProcess check;
    check.start(validate, {file});
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString();
  }
  // Another start sees it on.
  EXPECT_TRUE(MakeForm(Options()).FileAutostart->isChecked());

  form.FileAutostart->trigger();
  EXPECT_FALSE(form.FileAutostart->isChecked());
  EXPECT_FALSE(QFile::exists(file));
  EXPECT_THAT(errors_.Texts(), IsEmpty());
}

TEST_F(FormTest, AnAutostartFolderThatCannotBeMadeIsToldAndTheSwitchStaysOff) {
  QFile blocker(Path("blocked"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  FormOptions options = Options();
  options.autostart_file = Path("blocked/autostart/velonix.desktop").toStdString();
  VelonixForm& form = MakeForm(std::move(options));
  ASSERT_TRUE(form.Form_Load());
  form.FileAutostart->trigger();
  EXPECT_FALSE(form.FileAutostart->isChecked());
  ASSERT_EQ(errors_.Texts().size(), 1u);
  EXPECT_THAT(errors_.Texts()[0], ::testing::StartsWith("Velonix cannot start with the desktop: cannot make "
                                                        "the folder " +
                                                        Path("blocked/autostart").toStdString()));
}

TEST(Autostart, TheEntryStartsTheProgramWhateverItsPath) {
  const struct {
    const char* program;
    const char* exec;
  } rows[] = {
      {"/usr/bin/velonix", "/usr/bin/velonix"},
      {"/opt/My Apps/velonix", "\"/opt/My Apps/velonix\""},
      {"/tmp/a$b/velonix", "\"/tmp/a\\\\$b/velonix\""},
      {"/tmp/q\"uote/velonix", "\"/tmp/q\\\\\"uote/velonix\""},
      {"/tmp/back\\slash/velonix", "\"/tmp/back\\\\\\\\slash/velonix\""},
      {"/tmp/100%/velonix", "/tmp/100%%/velonix"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    EXPECT_EQ(DesktopExecWord(row.program), row.exec);
    EXPECT_THAT(AutostartEntry(row.program), HasSubstr(std::string("\nExec=") + row.exec + "\n"));
  }
}

TEST(Autostart, AnEntryTheDesktopHidIsOff) {
  QTemporaryDir dir;
  const std::filesystem::path file = (dir.path() + "/autostart/velonix.desktop").toStdString();
  EXPECT_FALSE(AutostartEnabled(file));
  ASSERT_EQ(EnableAutostart(file, "/usr/bin/velonix"), "");
  EXPECT_TRUE(AutostartEnabled(file));
  QFile edited(QString::fromStdString(file.string()));
  ASSERT_TRUE(edited.open(QIODevice::Append));
  edited.write("Hidden=true\n");
  edited.close();
  EXPECT_FALSE(AutostartEnabled(file));
  ASSERT_EQ(DisableAutostart(file), "");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(DisableAutostart(file), "");  // gone already: nothing to do
}

TEST(Autostart, TheDefaultFileFollowsXdgConfigHome) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg == nullptr || xdg[0] != '/') GTEST_SKIP() << "ctest sets XDG_CONFIG_HOME";
  EXPECT_EQ(DefaultAutostartFile(), std::filesystem::path(xdg) / "autostart" / "velonix.desktop");
}

// --- keys ---------------------------------------------------------------------

TEST_F(FormTest, TheDesktopsKeysSwitchTabsMinimiseAndExit) {
  VelonixForm& form = StartedForm();
  form.DisplayVelonix();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form)) << "the window did not become active";
  form.IESSTab->setCurrentIndex(0);
  const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &form;
    QTest::keyClick(target, key, modifiers);
    PumpOnce();
  };
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int tab;
  } rows[] = {
      {Qt::Key_Tab, Qt::ControlModifier, 1},
      {Qt::Key_PageDown, Qt::ControlModifier, 2},
      {Qt::Key_PageDown, Qt::ControlModifier, 0},  // round
      {Qt::Key_PageUp, Qt::ControlModifier, 2},
      {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 1},
      {Qt::Key_Tab, Qt::ControlModifier, 2},
  };
  for (const auto& row : rows) {
    press(row.key, row.modifiers);
    EXPECT_EQ(form.IESSTab->currentIndex(), row.tab)
        << QKeySequence(row.key | row.modifiers).toString().toStdString();
  }
  // On the Setting tab too, where the sliders take the arrow keys.
  form.IESSTab->setCurrentIndex(1);
  form.Setting()->ThreadSlide()->setFocus();
  press(Qt::Key_PageDown, Qt::ControlModifier);
  EXPECT_EQ(form.IESSTab->currentIndex(), 2);

  press(Qt::Key_Escape, Qt::NoModifier);
  EXPECT_TRUE(PumpUntil([&] { return InTheTray(form); }, 5s));
  EXPECT_THAT(exit_codes_, IsEmpty());

  form.DisplayVelonix();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  EXPECT_EQ(form.FileExit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  EXPECT_EQ(form.FileExit->text(), "&Exit");
  press(Qt::Key_Q, Qt::ControlModifier);
  EXPECT_THAT(exit_codes_, ElementsAre(0));
  EXPECT_TRUE(form.Closed());
}

// --- About --------------------------------------------------------------------

TEST_F(FormTest, TheAboutWindowFollowsTheDesktopsPalette) {
  struct PaletteBack {
    QPalette before = QApplication::palette();
    ~PaletteBack() { QApplication::setPalette(before); }
  } back;
  QPalette dark = QApplication::palette();
  dark.setColor(QPalette::Window, QColor(32, 33, 36));
  dark.setColor(QPalette::WindowText, QColor(232, 234, 237));
  dark.setColor(QPalette::Button, QColor(60, 64, 67));
  dark.setColor(QPalette::ButtonText, QColor(232, 234, 237));
  dark.setColor(QPalette::Link, QColor(138, 180, 248));
  QApplication::setPalette(dark);

  VelonixForm& form = StartedForm();
  form.FileAbout->trigger();
  AboutWindow* about = form.About();
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->palette().color(QPalette::Window), QColor(32, 33, 36));
  EXPECT_EQ(about->AboutVelonix()->foregroundRole(), QPalette::Link);
  EXPECT_EQ(about->AboutVelonix()->palette().color(QPalette::Link), QColor(138, 180, 248));
  // As drawn: a dark ground, and the name in a colour that stands out on it.
  const QImage picture = about->grab().toImage();
  EXPECT_EQ(picture.pixelColor(3, picture.height() - 3), QColor(32, 33, 36));
  bool light_text = false;
  const QRect name = about->AboutVelonix()->geometry();
  for (int y = name.top(); y <= name.bottom() && !light_text; ++y)
    for (int x = name.left(); x <= name.right() && !light_text; ++x)
      light_text = picture.pixelColor(x, y).lightness() > 120;
  EXPECT_TRUE(light_text);
}

// --- standard error -------------------------------------------------------------

TEST(Log, EveryLineCarriesTheTimeAndTheLevel) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 3;
  local.tm_hour = 14;
  local.tm_min = 5;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local)) + 7ms;
  EXPECT_EQ(StampedLine(when, LogLevel::kError, "velonix: x"), "2026-12-03 14:05:09.007 error velonix: x");
  EXPECT_EQ(StampedLine(when, LogLevel::kWarning, "y"), "2026-12-03 14:05:09.007 warning y");
  EXPECT_EQ(StampedLine(when, LogLevel::kNotice, ""), "2026-12-03 14:05:09.007 notice ");
  EXPECT_EQ(StampedLine(when, LogLevel::kInfo, "z"), "2026-12-03 14:05:09.007 info z");
}

TEST(Log, NoLineCarriesASecret) {
  const struct {
    const char* line;
    const char* logged;
  } rows[] = {
      {"not prefetching http://user:secret@host.test/a.htm: private",
       "not prefetching http://***@host.test/a.htm: private"},
      {"upstream http://proxy-user:p%40ss@10.0.0.1:3128 refused",
       "upstream http://***@10.0.0.1:3128 refused"},
      {"Error 'ws://a:b@127.0.0.1:9222/session' in x function",
       "Error 'ws://***@127.0.0.1:9222/session' in x function"},
      {"mail me@example.com about http://example.com/@user",
       "mail me@example.com about http://example.com/@user"},
      {"sent Proxy-Authorization: Basic dXNlcjpwYXNz", "sent Proxy-Authorization: ***"},
      {"header cookie: session=abc; theme=dark", "header cookie: ***"},
      {"Set-Cookie: id=42; HttpOnly", "Set-Cookie: ***"},
      {"no browser answers at http://127.0.0.1:1", "no browser answers at http://127.0.0.1:1"},
  };
  for (const auto& row : rows) EXPECT_EQ(RedactSecrets(row.line), row.logged) << row.line;
  EXPECT_THAT(StampedLine(std::chrono::system_clock::now(), LogLevel::kWarning, rows[0].line),
              ::testing::EndsWith(std::string(" warning ") + rows[0].logged));
}

TEST(Log, InfoLinesOnlyWhenVerboseAndEachLineStamped) {
  const bool was = LogVerbose();
  SetLogVerbose(false);
  ::testing::internal::CaptureStderr();
  Log(LogLevel::kInfo, "hidden detail");
  Log(LogLevel::kWarning, "first line\n  second line");
  SetLogVerbose(true);
  Log(LogLevel::kInfo, "shown detail");
  const std::string said = ::testing::internal::GetCapturedStderr();
  SetLogVerbose(was);
  const QStringList lines = QString::fromStdString(said).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 3) << said;
  const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
  for (const QString& line : lines) EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
  EXPECT_TRUE(lines[0].endsWith(" warning velonix: first line"));
  EXPECT_TRUE(lines[1].endsWith(" warning   second line"));
  EXPECT_TRUE(lines[2].endsWith(" info velonix: shown detail"));
}

}  // namespace
}  // namespace velonix::testing

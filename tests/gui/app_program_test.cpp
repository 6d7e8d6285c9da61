// The program itself: its command line and how it ends on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "gui/window_qt_app.h"

namespace velonix::testing {
namespace {

QString ProgramFile() { return qEnvironmentVariable("VELONIX_BINARY_DIR", ".") + "/velonix"; }

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    if (!QFileInfo(ProgramFile()).isExecutable())
      GTEST_SKIP() << "no program at " << ProgramFile().toStdString();
    ASSERT_TRUE(dir_.isValid());
    for (const char* sub : {"config", "cache", "run"}) QDir().mkpath(dir_.path() + "/" + sub);
    QFile::setPermissions(dir_.path() + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", dir_.path() + "/config");
    env.insert("XDG_CACHE_HOME", dir_.path() + "/cache");
    env.insert("XDG_RUNTIME_DIR", dir_.path() + "/run");
    env.remove("http_proxy");
    env.remove("HTTP_PROXY");
    process_.setProcessEnvironment(env);
  }

  void TearDown() override {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

  // Nothing listens on port 1 of the loopback: no browser answers.
  QStringList RunArguments() const {
    return {"--listen",           "127.0.0.1:0", "--browser",
            "http://127.0.0.1:1", "--cache-dir", dir_.path() + "/store"};
  }
  QString LockFile() const { return dir_.path() + "/run/velonix/velonix.lock"; }

  bool WaitUntilRunning() {
    return PumpUntil(
               [&] { return QFileInfo::exists(LockFile()) || process_.state() == QProcess::NotRunning; },
               std::chrono::seconds(30)) &&
           process_.state() == QProcess::Running;
  }

  QTemporaryDir dir_;
  QProcess process_;
};

TEST_F(ProgramTest, EndsCleanlyOnSigtermAndOnSigint) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    process_.start(ProgramFile(), RunArguments());
    ASSERT_TRUE(process_.waitForStarted(10000));
    ASSERT_TRUE(WaitUntilRunning()) << process_.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(process_.processId()), signal_number);
    ASSERT_TRUE(process_.waitForFinished(30000));
    EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process_.exitCode(), 0);
    // The shutdown steps ran: the instance lock is given back.
    EXPECT_FALSE(QFileInfo::exists(LockFile()));
  }
}

struct InterceptCase {
  const char* name;
  QStringList args;
  QString ini;  // [Proxy] InterceptHttps value; empty: no settings file
  bool on;
};

// Interception makes the authority at the start; without it nothing is made.
TEST_F(ProgramTest, InterceptionIsOnOnlyWhenAsked) {
  const InterceptCase cases[] = {
      {"nothing asked", {}, "", false},
      {"option", {"--intercept-https"}, "", true},
      {"setting", {}, "true", true},
      {"setting off", {}, "off", false},
      {"option off over the setting", {"--intercept-https=off"}, "true", false},
      {"option over the setting off", {"--intercept-https=on"}, "false", true},
  };
  const QString config = dir_.path() + "/config/Velonix";
  for (const InterceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(config).removeRecursively();
    QDir().mkpath(config);
    if (!c.ini.isEmpty()) {
      QFile ini(config + "/Velonix.ini");
      ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
      ini.write(("[Proxy]\nInterceptHttps=" + c.ini + "\n").toUtf8());
    }
    process_.start(ProgramFile(), RunArguments() + c.args);
    ASSERT_TRUE(process_.waitForStarted(10000));
    ASSERT_TRUE(WaitUntilRunning()) << process_.readAllStandardError().toStdString();
    const QString folder = config + "/interception";
    EXPECT_EQ(QFileInfo::exists(folder + "/authority.pem"), c.on);
    if (c.on) {
      for (const char* key : {"/authority-key.pem", "/leaf-key.pem"}) {
        const auto perms = QFileInfo(folder + key).permissions();
        EXPECT_TRUE(perms & QFileDevice::ReadOwner) << key;
        EXPECT_FALSE(perms & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                              QFileDevice::WriteOther))
            << key << " may be read by others";
      }
    }
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    ASSERT_TRUE(process_.waitForFinished(30000));
    const QByteArray err = process_.readAllStandardError();
    // The key never reaches the output.
    EXPECT_FALSE(err.contains("PRIVATE KEY")) << err.toStdString();
  }
}

TEST_F(ProgramTest, TellsOnceHowToStartABrowserWhenNoneAnswers) {
  process_.start(ProgramFile(), RunArguments());
  ASSERT_TRUE(process_.waitForStarted(10000));
  ASSERT_TRUE(WaitUntilRunning());
  QByteArray err;
  ASSERT_TRUE(PumpUntil(
      [&] {
        err += process_.readAllStandardError();
        return err.contains("--proxy-bypass-list");
      },
      std::chrono::seconds(30)))
      << err.toStdString();
  EXPECT_TRUE(err.contains("no browser answers at http://127.0.0.1:1"));
  EXPECT_TRUE(err.contains("velonix --launch-browser"));
  EXPECT_TRUE(err.contains("chromium --remote-debugging-port=1 "));
  // Still running, still watching.
  EXPECT_EQ(process_.state(), QProcess::Running);
  EXPECT_EQ(err.count("no browser answers"), 1);
  ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
  ASSERT_TRUE(process_.waitForFinished(30000));
  EXPECT_EQ(process_.exitCode(), 0);
}

TEST_F(ProgramTest, SaysWhenAFileTypeListInTheSettingsFileCannotBeUsed) {
  QDir().mkpath(dir_.path() + "/config/Velonix");
  QFile ini(dir_.path() + "/config/Velonix/Velonix.ini");
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
  ini.write("[Setting]\nCacheableFileTypes=htm,png\nTextFileTypes=,\n");
  ini.close();
  process_.start(ProgramFile(), RunArguments());
  ASSERT_TRUE(process_.waitForStarted(10000));
  ASSERT_TRUE(WaitUntilRunning());
  QByteArray err;
  ASSERT_TRUE(PumpUntil(
      [&] {
        err += process_.readAllStandardError();
        return err.contains("no browser answers");
      },
      std::chrono::seconds(30)))
      << err.toStdString();
  EXPECT_TRUE(
      err.contains("the setting TextFileTypes in " + dir_.path().toUtf8() + "/config/Velonix/Velonix.ini"))
      << err.toStdString();
  EXPECT_TRUE(err.contains("the built-in list htm,html,shtml,asp,hts,htx is used"));
  EXPECT_FALSE(err.contains("CacheableFileTypes"));
  ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
  ASSERT_TRUE(process_.waitForFinished(30000));
  EXPECT_EQ(process_.exitCode(), 0);
}

TEST_F(ProgramTest, AnswersHelpAndVersionAndRefusesBadOptions) {
  process_.start(ProgramFile(), {"--version"});
  ASSERT_TRUE(process_.waitForFinished(30000));
  EXPECT_EQ(process_.exitCode(), 0);
  EXPECT_TRUE(process_.readAllStandardOutput().startsWith("Velonix " VELONIX_VERSION));

  process_.start(ProgramFile(), {"--help"});
  ASSERT_TRUE(process_.waitForFinished(30000));
  EXPECT_EQ(process_.exitCode(), 0);
  EXPECT_TRUE(process_.readAllStandardOutput().contains("--cache-dir"));

  process_.start(ProgramFile(), {"--listen", "0.0.0.0:8137"});
  ASSERT_TRUE(process_.waitForFinished(30000));
  EXPECT_EQ(process_.exitCode(), 2);
  EXPECT_TRUE(process_.readAllStandardError().contains("loopback"));
}

}  // namespace
}  // namespace velonix::testing

// The program itself: its command line and how it ends on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "gui/window_qt_app.h"

namespace velonix::testing {
namespace {

// Without VELONIX_BINARY_DIR the program is sought in the current folder, as ./velonix.
QString ProgramFile() { return qEnvironmentVariable("VELONIX_BINARY_DIR", ".") + "/velonix"; }

// Runs the real program as a child process, with settings, cache and runtime files in a temporary
// folder. A test usually starts process_, waits with WaitUntilRunning, reads standard error, sends
// a signal and checks the exit. GoogleTest builds a new fixture for each test, so no lock file or
// setting passes from one test to the next.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    // Skipping in SetUp also keeps the test body from running, so a build without the program
    // reports a skip and not a failure.
    if (!QFileInfo(ProgramFile()).isExecutable())
      GTEST_SKIP() << "no program at " << ProgramFile().toStdString();
    ASSERT_TRUE(dir_.isValid());
    for (const char* sub : {"config", "cache", "run"}) QDir().mkpath(dir_.path() + "/" + sub);
    // The XDG rules want the runtime folder open to its owner alone, which is mode 0700.
    QFile::setPermissions(dir_.path() + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", dir_.path() + "/config");
    env.insert("XDG_CACHE_HOME", dir_.path() + "/cache");
    env.insert("XDG_RUNTIME_DIR", dir_.path() + "/run");
    // A proxy set in the environment of the test run could otherwise change how the program makes
    // its requests.
    env.remove("http_proxy");
    env.remove("HTTP_PROXY");
    process_.setProcessEnvironment(env);
  }

  // A failed ASSERT leaves the test body while the program may still run. It is killed here and
  // waited for, so that it does not outlive the test or write into a folder that is being removed.
  void TearDown() override {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

  // Nothing listens on port 1 of the loopback: no browser answers.
  QStringList RunArguments() const {
    // Port 0 lets the system choose a free port, so the tests do not collide with a running proxy
    // or with one another.
    return {"--listen",           "127.0.0.1:0", "--browser",
            "http://127.0.0.1:1", "--cache-dir", dir_.path() + "/store"};
  }
  // Serves as a sign in two ways: once it exists the program counts as started, and once it is
  // gone the shutdown steps have run.
  QString LockFile() const { return dir_.path() + "/run/velonix/velonix.lock"; }

  // True once the lock file exists while the process runs. A program that ends early stops the
  // wait at once instead of after 30 seconds, and the second state check turns that into false. A
  // lock file left from an earlier start would end the wait too soon, so a test that starts the
  // program again needs it gone first.
  bool WaitUntilRunning() {
    return PumpUntil(
               [&] { return QFileInfo::exists(LockFile()) || process_.state() == QProcess::NotRunning; },
               std::chrono::seconds(30)) &&
           process_.state() == QProcess::Running;
  }

  // Declared before process_ and therefore destroyed after it, so the folder is still there while
  // the process object is taken down.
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
    // A process ended by the signal's default action would be reported as CrashExit. NormalExit
    // with code 0 shows that the program caught the signal and left by itself.
    EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process_.exitCode(), 0);
    // The shutdown steps ran: the instance lock is given back.
    EXPECT_FALSE(QFileInfo::exists(LockFile()));
  }
}

// One row of the table: what the command line and the settings file ask for, and whether an
// authority must exist afterwards.
struct InterceptCase {
  const char* name;
  QStringList args;
  QString ini;  // [Proxy] InterceptHttps value; empty: no settings file
  bool on;
};

// Interception makes the authority at the start; without it nothing is made.
TEST_F(ProgramTest, InterceptionIsOnOnlyWhenAsked) {
  // The option wins over the settings file, and with neither given interception stays off here.
  // For example, --intercept-https=off with InterceptHttps=true must make no authority.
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
    // The authority of an earlier row would make a later "off" row fail, so the settings folder is
    // emptied before each start.
    QDir(config).removeRecursively();
    QDir().mkpath(config);
    if (!c.ini.isEmpty()) {
      // The file is closed at the end of this block, so its text is written out before the program
      // starts.
      QFile ini(config + "/Velonix.ini");
      ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
      ini.write(("[Proxy]\nInterceptHttps=" + c.ini + "\n").toUtf8());
    }
    process_.start(ProgramFile(), RunArguments() + c.args);
    ASSERT_TRUE(process_.waitForStarted(10000));
    ASSERT_TRUE(WaitUntilRunning()) << process_.readAllStandardError().toStdString();
    const QString folder = config + "/interception";
    // Compared with c.on, so a missing authority fails the "on" rows and an unwanted one fails the
    // "off" rows. Nothing waits here: the file must be there by the time WaitUntilRunning returns.
    EXPECT_EQ(QFileInfo::exists(folder + "/authority.pem"), c.on);
    if (c.on) {
      for (const char* key : {"/authority-key.pem", "/leaf-key.pem"}) {
        // The owner must be able to read the keys, while group and others may neither read nor
        // write them: mode 0600 passes, 0640 fails on ReadGroup.
        const auto perms = QFileInfo(folder + key).permissions();
        EXPECT_TRUE(perms & QFileDevice::ReadOwner) << key;
        EXPECT_FALSE(perms & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                              QFileDevice::WriteOther))
            << key << " may be read by others";
      }
    }
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    ASSERT_TRUE(process_.waitForFinished(30000));
    // Read after the process has ended, so that the output of the shutdown is searched too.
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
        // Each read hands over just what has arrived since the last one, and a message may be
        // split between two reads. The pieces are therefore gathered and the whole is searched.
        err += process_.readAllStandardError();
        return err.contains("--proxy-bypass-list");
      },
      std::chrono::seconds(30)))
      << err.toStdString();
  EXPECT_TRUE(err.contains("no browser answers at http://127.0.0.1:1"));
  EXPECT_TRUE(err.contains("velonix --launch-browser"));
  // The port comes from the --browser address, which is port 1 here. The space after it keeps a
  // longer number such as 10 from passing.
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
  // The first list is usable. The second holds a lone comma and so names no type, which must bring
  // a message and the built-in list.
  ini.write("[Setting]\nCacheableFileTypes=htm,png\nTextFileTypes=,\n");
  ini.close();
  process_.start(ProgramFile(), RunArguments());
  ASSERT_TRUE(process_.waitForStarted(10000));
  ASSERT_TRUE(WaitUntilRunning());
  QByteArray err;
  ASSERT_TRUE(PumpUntil(
      [&] {
        err += process_.readAllStandardError();
        // This message serves as the mark to stop reading: the complaint about the settings must
        // have come by then, and so would one about CacheableFileTypes, which is checked to be
        // absent.
        return err.contains("no browser answers");
      },
      std::chrono::seconds(30)))
      << err.toStdString();
  EXPECT_TRUE(
      err.contains("setting TextFileTypes in " + dir_.path().toUtf8() + "/config/Velonix/Velonix.ini"))
      << err.toStdString();
  EXPECT_TRUE(err.contains("the built-in list htm,html,shtml,asp,hts,htx is used"));
  EXPECT_FALSE(err.contains("CacheableFileTypes"));
  ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
  ASSERT_TRUE(process_.waitForFinished(30000));
  EXPECT_EQ(process_.exitCode(), 0);
}

TEST_F(ProgramTest, AnswersHelpAndVersionAndRefusesBadOptions) {
  // These runs end by themselves, so there is no wait for the lock file and no signal.
  // waitForFinished also covers the start.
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

// A browser name after a space is not taken as the option's value, and the message must show the
// spelling with "=". The last row shows that a good option in front does not excuse a stray word.
TEST_F(ProgramTest, RefusesAStrayWordAndASpacedBrowserNameWithStatusTwo) {
  const struct {
    QStringList args;
    const char* said;
  } rows[] = {
      {{"foo"}, "unexpected argument 'foo'"},
      {{"--launch-browser", "firefox"}, "write --launch-browser=firefox"},
      {{"--launch-browser", "chromium"}, "write --launch-browser=chromium"},
      {{"--cache-dir=/tmp/MyDebugCache", "bar"}, "unexpected argument 'bar'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.join(' ').toStdString());
    process_.start(ProgramFile(), row.args);
    ASSERT_TRUE(process_.waitForFinished(30000));
    EXPECT_EQ(process_.exitCode(), 2);
    const QByteArray err = process_.readAllStandardError();
    EXPECT_TRUE(err.contains(row.said)) << err.toStdString();
    EXPECT_TRUE(err.contains("Try 'velonix --help'.")) << err.toStdString();
  }
}

// Offscreen nobody can answer a box: the second copy says why on standard
// error and ends within a few seconds, and the first is asked to show itself.
TEST_F(ProgramTest, ASecondCopyEndsAtOnceSayingSoOnStandardError) {
  process_.start(ProgramFile(), RunArguments() << "--verbose");
  ASSERT_TRUE(process_.waitForStarted(10000));
  ASSERT_TRUE(WaitUntilRunning()) << process_.readAllStandardError().toStdString();
  // The lock file alone is not enough here. The second copy has to reach the first to ask for its
  // window, so the test also waits for the socket.
  ASSERT_TRUE(PumpUntil([&] { return QFileInfo::exists(dir_.path() + "/run/velonix/velonix.socket"); }));

  QProcess second;
  // The same environment means the same runtime folder, and so the same lock file and socket. With
  // a folder of its own the second copy would not meet the first.
  second.setProcessEnvironment(process_.processEnvironment());
  second.start(ProgramFile(), RunArguments());
  ASSERT_TRUE(second.waitForStarted(10000));
  // A generous limit: the point is that it ends by itself.
  ASSERT_TRUE(second.waitForFinished(30000)) << "the second copy still waits";
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 1);
  const QByteArray said = second.readAllStandardError();
  EXPECT_TRUE(said.contains(" error velonix: Error, Velonix already running\n")) << said.toStdString();
  EXPECT_TRUE(said.contains("was asked to show its window")) << said.toStdString();

  QByteArray first;
  // The first copy may write its line after the second has already ended, so this waits for it
  // instead of reading once.
  EXPECT_TRUE(PumpUntil(
      [&] {
        first += process_.readAllStandardError();
        return first.contains("another start of Velonix asked for the window");
      },
      std::chrono::seconds(20)))
      << first.toStdString();
  EXPECT_EQ(process_.state(), QProcess::Running);
  ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
  ASSERT_TRUE(process_.waitForFinished(30000));
  EXPECT_EQ(process_.exitCode(), 0);
}

TEST_F(ProgramTest, APortTakenEndsWithAMessageNamingThePortAndListen) {
  // Holds a port chosen by the system until the test ends, so the program is sure to find it
  // taken.
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  const QString port = QString::number(holder.serverPort());
  process_.start(ProgramFile(), {"--listen", "127.0.0.1:" + port, "--browser", "http://127.0.0.1:1",
                                 "--cache-dir", dir_.path() + "/store"});
  ASSERT_TRUE(process_.waitForFinished(30000)) << "it keeps running without its proxy";
  EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
  EXPECT_NE(process_.exitCode(), 0);
  const QByteArray err = process_.readAllStandardError();
  EXPECT_TRUE(err.contains("The proxy cannot listen on 127.0.0.1:" + port.toUtf8() +
                           ": another program uses "
                           "that port"))
      << err.toStdString();
  EXPECT_TRUE(err.contains("--listen 127.0.0.1:PORT")) << err.toStdString();
  // It ended through the shutdown steps.
  EXPECT_FALSE(QFileInfo::exists(LockFile()));
}

// The browser it starts can be told any port: Velonix takes a free one. The
// browser is a stand-in (VELONIX_BROWSER) that notes how it was started.
TEST_F(ProgramTest, APortTakenWithLaunchBrowserTakesAFreePortAndWiresTheBrowserToIt) {
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  const QString port = QString::number(holder.serverPort());
  const QString script = dir_.path() + "/browser.sh";
  const QString noted = dir_.path() + "/browser-args";
  {
    // The inner block closes the file before the program runs it: the script must be complete, and
    // Linux can refuse to execute a file that is still open for writing.
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The script writes its arguments to the noted file. Then exec puts sleep in the place of the
    // shell, so the process that was started stays alive as a browser would, without a shell in
    // between.
    file.write(("#!/bin/sh\necho \"$@\" > '" + noted + "'\nexec sleep 60\n").toUtf8());
  }
  QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // processEnvironment() returns a copy, so the changed one has to be set again before the start.
  QProcessEnvironment env = process_.processEnvironment();
  env.insert("VELONIX_BROWSER", script);
  process_.setProcessEnvironment(env);
  process_.start(ProgramFile(), {"--listen", "127.0.0.1:" + port, "--launch-browser=chromium",
                                 "--intercept-https=off", "--cache-dir", dir_.path() + "/store"});
  ASSERT_TRUE(process_.waitForStarted(10000));
  QByteArray err;
  const QRegularExpression wired(QStringLiteral("--proxy-server=http://127\\.0\\.0\\.1:(\\d+)"));
  QRegularExpressionMatch match;
  ASSERT_TRUE(PumpUntil(
      [&] {
        err += process_.readAllStandardError();
        QFile args(noted);
        // Opened afresh on each turn, because the script may not have run yet. Until the file
        // exists and holds the option, match stays without a match and the wait goes on.
        if (args.open(QIODevice::ReadOnly)) match = wired.match(QString::fromUtf8(args.readAll()));
        // The wait also ends when the program does, so a failed start shows quickly. The ASSERT
        // after it tells the two outcomes apart.
        return match.hasMatch() || process_.state() == QProcess::NotRunning;
      },
      std::chrono::seconds(30)))
      << err.toStdString();
  ASSERT_TRUE(match.hasMatch()) << err.toStdString();
  const QString taken = match.captured(1);
  EXPECT_NE(taken, port);
  // The browser may note its arguments before the test has read the line
  // written just before it was started.
  const QByteArray said = "port " + port.toUtf8() +
                          " on 127.0.0.1 is taken by another program, so the proxy "
                          "listens on 127.0.0.1:" +
                          taken.toUtf8() + " instead";
  // err still holds what the first wait gathered, so the line is found whether it came before or
  // after the browser's arguments.
  EXPECT_TRUE(PumpUntil(
      [&] {
        err += process_.readAllStandardError();
        return err.contains(said);
      },
      std::chrono::seconds(10)))
      << err.toStdString();
  // The proxy is there.
  QTcpSocket probe;
  // Connecting shows that the port given to the browser is one that really accepts connections,
  // and not just a number in a message.
  probe.connectToHost(QHostAddress::LocalHost, taken.toUShort());
  EXPECT_TRUE(probe.waitForConnected(5000));
  probe.abort();
  ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
  ASSERT_TRUE(process_.waitForFinished(30000));
  EXPECT_EQ(process_.exitCode(), 0);
}

TEST_F(ProgramTest, EveryBadValueOfTheSettingsFileIsOnStandardErrorAndItRunsOn) {
  QDir().mkpath(dir_.path() + "/config/Velonix");
  QFile ini(dir_.path() + "/config/Velonix/Velonix.ini");
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
  // Three kinds of bad value: text where a number belongs, a number above the limit, and a word
  // that is neither true nor false. MsecRefresh=99999 must be brought down to 3000.
  ini.write("[Setting]\nThread=abc\nMsecRefresh=99999\n[Proxy]\nInterceptHttps=perhaps\n");
  ini.close();
  process_.start(ProgramFile(), RunArguments());
  ASSERT_TRUE(process_.waitForStarted(10000));
  QByteArray err;
  ASSERT_TRUE(PumpUntil(
      [&] {
        err += process_.readAllStandardError();
        // Waits for the advice on InterceptHttps and expects the other two messages to have come
        // by then. If the program ends instead, the wait stops early and the checks below fail.
        return err.contains("Write InterceptHttps=true or InterceptHttps=false.") ||
               process_.state() == QProcess::NotRunning;
      },
      std::chrono::seconds(30)))
      << err.toStdString();
  EXPECT_TRUE(err.contains("Setting Thread is \"abc\", not a number")) << err.toStdString();
  EXPECT_TRUE(err.contains("Setting MsecRefresh is 99999, more than 3000: 3000 is used"))
      << err.toStdString();
  EXPECT_TRUE(err.contains("InterceptHttps in " + dir_.path().toUtf8() +
                           "/config/Velonix/Velonix.ini is "
                           "\"perhaps\""))
      << err.toStdString();
  // Offscreen the box waits for nobody.
  ASSERT_TRUE(WaitUntilRunning());
  // Unset, not off: without --launch-browser no authority is made.
  EXPECT_FALSE(QFileInfo::exists(dir_.path() + "/config/Velonix/interception/authority.pem"));
  ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
  ASSERT_TRUE(process_.waitForFinished(30000));
  EXPECT_EQ(process_.exitCode(), 0);
}

TEST_F(ProgramTest, EveryLineOnStandardErrorCarriesTheTimeAndALevel) {
  // Anchored at the start of a line: the date, the time with three digits of milliseconds, one of
  // four levels, then a space.
  const QRegularExpression stamp(
      QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (error|warning|notice|info) "));
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "--verbose" : "plain");
    // Both branches name QStringList because a bare braced list cannot stand in a conditional
    // expression.
    process_.start(ProgramFile(), RunArguments() + (verbose ? QStringList{"--verbose"} : QStringList{}));
    ASSERT_TRUE(process_.waitForStarted(10000));
    QByteArray err;
    ASSERT_TRUE(PumpUntil(
        [&] {
          err += process_.readAllStandardError();
          return err.contains("no browser answers") || process_.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(30)))
        << err.toStdString();
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    ASSERT_TRUE(process_.waitForFinished(30000));
    // Fetches what was written between the last read and the exit, so the lines of the shutdown
    // are checked as well.
    err += process_.readAllStandardError();
    // Split once the output is complete, since a line cut between two reads would leave a piece
    // without a stamp. SkipEmptyParts drops the empty piece after the last newline, which would
    // fail the pattern.
    const QStringList lines = QString::fromUtf8(err).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    for (const QString& line : lines) EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
    EXPECT_TRUE(err.contains(" warning velonix: no browser answers at http://127.0.0.1:1"))
        << err.toStdString();
    // Compared with the flag, so the start message must be there with --verbose and must be absent
    // without it.
    EXPECT_EQ(err.contains(" info velonix: Velonix " VELONIX_VERSION ": the proxy listens on 127.0.0.1:"),
              verbose)
        << err.toStdString();
  }
}

}  // namespace
}  // namespace velonix::testing

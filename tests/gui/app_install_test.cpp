// `cmake --install` into a temporary prefix gives a program that runs from
// there and finds its help pages, its icon and its desktop entry; the entry
// passes desktop-file-validate, and the manual page is well formed.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdlib>
#include <string>

namespace velonix {
namespace {

// The cmake that configured this build (from its cache), else the one on PATH.
QString CMakeOf(const QString& build) {
  QFile cache(build + QStringLiteral("/CMakeCache.txt"));
  if (cache.open(QIODevice::ReadOnly)) {
    // MultilineOption lets ^ and $ match at the ends of a line inside the cache text, so a line
    // CMAKE_COMMAND:INTERNAL=/usr/bin/cmake gives /usr/bin/cmake.
    const QRegularExpression line(QStringLiteral("^CMAKE_COMMAND:INTERNAL=(.+)$"),
                                  QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromUtf8(cache.readAll()));
    if (match.hasMatch()) return match.captured(1).trimmed();
  }
  return QStringLiteral("cmake");
}

struct Ran {
  // False when the program did not start or ran past the timeout. Test it before code, which does
  // not tell that a start failed.
  bool finished = false;
  // The exit code, or -1 when the program was ended by a signal, as after the kill in RunToEnd.
  int code = -1;
  QString out;
  QString err;
};

// Runs a program to its end; a hang fails after the timeout, with its output.
Ran RunToEnd(const QString& program, const QStringList& args, const QProcessEnvironment& env = {}) {
  QProcess process;
  // With no environment given, the program inherits that of the test.
  if (!env.isEmpty()) process.setProcessEnvironment(env);
  process.start(program, args);
  Ran ran;
  // A program that does not start within 20 seconds is not waited for a further 120, because &&
  // stops at the first false.
  ran.finished = process.waitForStarted(20000) && process.waitForFinished(120000);
  if (!ran.finished) {
    process.kill();
    // Waits until the killed process is gone, so that its exit status and the output it left can
    // be read below.
    process.waitForFinished(5000);
  }
  ran.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  ran.out = QString::fromLocal8Bit(process.readAllStandardOutput());
  ran.err = QString::fromLocal8Bit(process.readAllStandardError());
  return ran;
}

// Goes from the installed files to the tools that judge them, and last to the installed program
// itself. ASSERT stands where later steps need the result, EXPECT where one run can go on and
// report further failures.
TEST(Install, TheInstalledProgramRunsAndFindsItsPagesIconAndDesktopEntry) {
  const char* binary = std::getenv("VELONIX_BINARY_DIR");
  ASSERT_NE(binary, nullptr) << "VELONIX_BINARY_DIR names the build folder";
  const QString build = QString::fromLocal8Bit(binary);
  ASSERT_TRUE(QFile::exists(build + QStringLiteral("/velonix"))) << "build the program first";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The paths the program prints are compared as text further down, so symbolic links in the
  // temporary path are resolved here. canonicalPath() is empty for a folder that does not exist,
  // which is why /prefix is added afterwards.
  const QString prefix = QDir(dir.path()).canonicalPath() + QStringLiteral("/prefix");

  const Ran install =
      RunToEnd(CMakeOf(build), {QStringLiteral("--install"), build, QStringLiteral("--prefix"), prefix});
  ASSERT_TRUE(install.finished && install.code == 0)
      << install.out.toStdString() << install.err.toStdString();

  const QString share = prefix + QStringLiteral("/share");
  for (const char* page : {"readme.htm", "help.htm", "news.htm"}) {
    EXPECT_TRUE(QFile::exists(share + QStringLiteral("/velonix/") + QLatin1String(page))) << page;
  }
  for (int size : {16, 32, 48, 128}) {
    // The second arg() fills both places of %2: size 48 gives
    // icons/hicolor/48x48/apps/velonix.png. A file that is missing or cannot be decoded gives a
    // null image of size 0x0, which fails the comparison.
    const QImage icon(QStringLiteral("%1/icons/hicolor/%2x%2/apps/velonix.png").arg(share).arg(size));
    EXPECT_EQ(icon.size(), QSize(size, size)) << size;
  }
  QFile svg(share + QStringLiteral("/icons/hicolor/scalable/apps/velonix.svg"));
  ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
  const QByteArray svg_text = svg.readAll();
  EXPECT_TRUE(svg_text.contains("<svg") && svg_text.contains("</svg>"));
  EXPECT_TRUE(svg_text.contains("url(#bolt)"));
  QFile desktop(share + QStringLiteral("/applications/velonix.desktop"));
  ASSERT_TRUE(desktop.open(QIODevice::ReadOnly));
  const QString entry = QString::fromUtf8(desktop.readAll());
  EXPECT_TRUE(entry.contains(
      QRegularExpression(QStringLiteral("^Icon=velonix$"), QRegularExpression::MultilineOption)));
  // Anchored at the start alone, unlike the Icon line above, so arguments may follow the program's
  // name.
  EXPECT_TRUE(entry.contains(
      QRegularExpression(QStringLiteral("^Exec=velonix"), QRegularExpression::MultilineOption)));
  // The desktop's own checker (desktop-file-utils, which scripts/setup.sh installs).
  const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
  ASSERT_FALSE(validate.isEmpty()) << "desktop-file-validate is missing: run scripts/setup.sh";
  const Ran valid = RunToEnd(validate, {share + QStringLiteral("/applications/velonix.desktop")});
  ASSERT_TRUE(valid.finished);
  EXPECT_EQ(valid.code, 0) << valid.out.toStdString() << valid.err.toStdString();
  EXPECT_EQ(valid.out + valid.err, QString()) << "hints count too";

  // The manual page: its sections, every option of --help, and groff's view
  // of it (every warning on) where groff is installed.
  const QString man = share + QStringLiteral("/man/man1/velonix.1");
  QFile page(man);
  ASSERT_TRUE(page.open(QIODevice::ReadOnly)) << "no manual page at " << man.toStdString();
  const QString source = QString::fromUtf8(page.readAll());
  EXPECT_TRUE(source.startsWith(QStringLiteral(".TH VELONIX 1 ")));
  // The macro is joined to the text around it by the compiler, so the version is sought with its
  // quotes, exactly as this build defines it.
  EXPECT_TRUE(source.contains(QStringLiteral("\"Velonix " VELONIX_VERSION "\""))) << "the version filled in";
  for (const char* section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "SEE ALSO"})
    EXPECT_TRUE(source.contains(QStringLiteral("\n.SH ") + QLatin1String(section) + '\n')) << section;
  const QString groff = QStandardPaths::findExecutable(QStringLiteral("groff"));
  // Unlike desktop-file-validate, groff may be missing: these checks are then left out and the
  // test goes on.
  if (!groff.isEmpty()) {
    // With -z groff formats the page but prints nothing, so this run is for the exit code and the
    // warnings. The second run below renders the text.
    const Ran check = RunToEnd(groff, {QStringLiteral("-man"), QStringLiteral("-Tutf8"),
                                       QStringLiteral("-ww"), QStringLiteral("-z"), man});
    ASSERT_TRUE(check.finished);
    EXPECT_EQ(check.code, 0) << check.err.toStdString();
    EXPECT_EQ(check.err, QString()) << "groff warns";
    const Ran text = RunToEnd(groff, {QStringLiteral("-man"), QStringLiteral("-Tascii"), man});
    ASSERT_TRUE(text.finished);
    // Bold and underline are overstruck: "x<backspace>x".
    const QString shown = QString(text.out).remove(QRegularExpression(QStringLiteral(".\\x08")));
    for (const char* option : {"--browser", "--listen", "--cache-dir", "--launch-browser",
                               "--intercept-https", "--verbose", "--help", "--version", "Debug"})
      EXPECT_TRUE(shown.contains(QLatin1String(option))) << option;
  }

  // Help reads the pages from share/velonix, with no remote folder. (In a
  // sanitizer build, Qt's own start-up is not what is checked here.)
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("VELONIX_HELP_BASE_URL"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  // The settings of whoever runs the test must not steer the program; its own folder vanishes with
  // the temporary one.
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path() + QStringLiteral("/config"));
  env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));

  const QString program = prefix + QStringLiteral("/bin/velonix");
  const Ran version = RunToEnd(program, {QStringLiteral("--version")}, env);
  ASSERT_TRUE(version.finished);
  EXPECT_EQ(version.code, 0) << version.err.toStdString();
  EXPECT_TRUE(version.out.startsWith(QStringLiteral("Velonix "))) << version.out.toStdString();

  const Ran pages = RunToEnd(program, {QStringLiteral("--help-pages")}, env);
  ASSERT_TRUE(pages.finished);
  EXPECT_EQ(pages.code, 0) << pages.err.toStdString();
  const QString folder = share + QStringLiteral("/velonix/");
  EXPECT_TRUE(pages.out.contains(QStringLiteral("folder ") + folder + '\n')) << pages.out.toStdString();
  EXPECT_TRUE(pages.out.contains(QStringLiteral("help file://") + folder + QStringLiteral("help.htm\n")))
      << pages.out.toStdString();
  EXPECT_TRUE(pages.out.contains(QStringLiteral("news file://") + folder + QStringLiteral("news.htm\n")))
      << pages.out.toStdString();
  EXPECT_TRUE(pages.out.contains(QStringLiteral("readme file://") + folder + QStringLiteral("readme.htm\n")))
      << pages.out.toStdString();
}

}  // namespace
}  // namespace velonix

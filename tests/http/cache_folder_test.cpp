// The cache folder checked at start: each state a folder may be in ends in
// the mode 0700 or in a refusal that names the folder and the reason; and the
// program itself stops with that message when its --cache-dir is a file.
//
// The tests run as root, whom no mode bit stops, so "cannot be written" is
// made for real: a child process mounts a tmpfs read-only in a mount
// namespace of its own, and the check runs there. "Another user's" is a
// folder given to nobody (uid 65534) with chown.
#include "platform/store/cache_folder.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"
#include "support/velonix_process.h"
#include "support/watchdog.h"

namespace velonix {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::Watchdog;

constexpr uid_t kNobody = 65534;

std::optional<mode_t> ModeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string ReadFile(const fs::path& path) { return testing::ReadTextFile(path); }

bool OnlyOneEntry(const fs::path& folder, const std::string& name) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
  return names == std::vector<std::string>{name};
}

struct Row {
  const char* what;
  // Makes the state under `root`; returns the folder to check.
  std::function<fs::path(const fs::path& root)> make;
  const char* refusal;  // the end of the problem's text; "" when it must pass
  std::optional<mode_t> mode_after;
  // What else must hold afterwards.
  std::function<void(const fs::path& folder)> then = [](const fs::path&) {};
};

TEST(CacheFolderTest, EachStateEndsInMode0700OrARefusalNamingTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const std::vector<Row> rows = {
      {"new, with its parents", [](const fs::path& root) { return root / "a" / "b" / "store"; }, "", 0700,
       [](const fs::path& folder) { EXPECT_TRUE(fs::is_empty(folder)); }},
      {"existing 0755",
       [](const fs::path& root) {
         fs::create_directory(root / "store");
         fs::permissions(root / "store", fs::perms(0755));
         return root / "store";
       },
       "", 0700},
      {"existing 0777 with the sticky bit",
       [](const fs::path& root) {
         fs::create_directory(root / "store");
         ::chmod((root / "store").c_str(), 01777);
         return root / "store";
       },
       "", 0700},
      {"existing 0700 with an entry, which stays",
       [](const fs::path& root) {
         fs::create_directory(root / "store");
         fs::permissions(root / "store", fs::perms(0700));
         WriteFile(root / "store" / "entry", "kept");
         return root / "store";
       },
       "", 0700,
       [](const fs::path& folder) {
         EXPECT_TRUE(OnlyOneEntry(folder, "entry")) << "the write check left something behind";
         EXPECT_EQ(ReadFile(folder / "entry"), "kept");
       }},
      {"existing 0500 of the user's own",
       [](const fs::path& root) {
         fs::create_directory(root / "store");
         fs::permissions(root / "store", fs::perms(0500));
         return root / "store";
       },
       "", 0700},
      {"a file",
       [](const fs::path& root) {
         WriteFile(root / "store", "not a folder");
         fs::permissions(root / "store", fs::perms(0644));
         return root / "store";
       },
       "is a file, not a folder", 0644,
       [](const fs::path& folder) { EXPECT_EQ(ReadFile(folder), "not a folder"); }},
      {"owned by another user",
       [](const fs::path& root) {
         fs::create_directory(root / "store");
         fs::permissions(root / "store", fs::perms(0755));
         EXPECT_EQ(::chown((root / "store").c_str(), kNobody, kNobody), 0);
         return root / "store";
       },
       "belongs to another user (uid 65534)", 0755},
      {"a link to another user's folder",
       [](const fs::path& root) {
         fs::create_directory(root / "theirs");
         fs::permissions(root / "theirs", fs::perms(0755));
         EXPECT_EQ(::chown((root / "theirs").c_str(), kNobody, kNobody), 0);
         fs::create_directory_symlink(root / "theirs", root / "store");
         return root / "store";
       },
       "belongs to another user (uid 65534)", 0777,
       [](const fs::path& folder) { EXPECT_EQ(ModeOf(folder.parent_path() / "theirs"), 0755); }},
      {"under a file, so it cannot be created",
       [](const fs::path& root) {
         WriteFile(root / "plain", "x");
         return root / "plain" / "store";
       },
       "cannot be created: Not a directory", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempFolder root("velonix-cache-folder");
    const fs::path folder = row.make(root.path());
    const CacheFolderCheck check = PrepareCacheFolder(folder);
    if (*row.refusal == '\0') {
      EXPECT_TRUE(check.ok) << check.problem;
      EXPECT_EQ(check.problem, "");
      EXPECT_TRUE(fs::is_directory(folder));
    } else {
      EXPECT_FALSE(check.ok);
      EXPECT_EQ(check.problem, "the cache folder " + folder.string() + " " + row.refusal);
    }
    EXPECT_EQ(ModeOf(folder), row.mode_after);
    row.then(folder);
  }
}

// What PrepareCacheFolder said, and the folder's mode after, in a child
// process that has mounted a tmpfs read-only at `at` in a mount namespace of
// its own; `fill` makes the tmpfs's content before it turns read-only.
struct ReadOnlyOutcome {
  std::string setup_failure;  // why it could not be tried; "" when it ran
  CacheFolderCheck check;
  std::optional<mode_t> mode;
};

ReadOnlyOutcome CheckOnReadOnlyMount(const fs::path& at, const std::function<void(const fs::path&)>& fill,
                                     const fs::path& folder) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {"pipe failed", {}, {}};
  const pid_t pid = ::fork();
  if (pid < 0) return {"fork failed", {}, {}};
  if (pid == 0) {
    ::close(pipe_fds[0]);
    auto say = [&](const std::string& text) {
      [[maybe_unused]] const auto n = ::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0) say("!unshare(CLONE_NEWNS) refused");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say("!cannot make / private");
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0)
      say("!cannot mount a tmpfs");
    fill(at);
    if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
      say("!cannot remount the tmpfs read-only");
    const CacheFolderCheck check = PrepareCacheFolder(folder);
    const auto mode = ModeOf(folder);
    say(std::string(check.ok ? "1" : "0") + (mode ? std::to_string(*mode) : "-") + "\n" + check.problem);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char chunk[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) said.append(chunk, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (said.empty()) return {"the child said nothing", {}, {}};
  if (said[0] == '!') return {said.substr(1), {}, {}};
  ReadOnlyOutcome outcome;
  const auto newline = said.find('\n');
  outcome.check.ok = said[0] == '1';
  outcome.check.problem = said.substr(newline + 1);
  const std::string mode = said.substr(1, newline - 1);
  if (mode != "-") outcome.mode = static_cast<mode_t>(std::stoul(mode));
  return outcome;
}

TEST(CacheFolderTest, AFolderOnAReadOnlyMountIsRefusedEvenForRoot) {
  Watchdog dog(60, "the cache folder on a read-only mount");
  struct MountRow {
    const char* what;
    std::function<void(const fs::path& mount)> fill;
    const char* refusal;
    std::optional<mode_t> mode_after;
  };
  const std::vector<MountRow> rows = {
      {"existing 0700, not writable",
       [](const fs::path& mount) {
         fs::create_directory(mount / "store");
         fs::permissions(mount / "store", fs::perms(0700));
       },
       "cannot be written: Read-only file system", 0700},
      {"existing 0755, not writable, so not made private",
       [](const fs::path& mount) {
         fs::create_directory(mount / "store");
         fs::permissions(mount / "store", fs::perms(0755));
       },
       "cannot be made private (mode 0700): Read-only file system", 0755},
      {"new, cannot be created", [](const fs::path&) {}, "cannot be created: Read-only file system",
       std::nullopt},
  };
  for (const MountRow& row : rows) {
    SCOPED_TRACE(row.what);
    TempFolder mount("velonix-ro-mount");
    const fs::path folder = mount.path() / "store";
    const ReadOnlyOutcome outcome = CheckOnReadOnlyMount(mount.path(), row.fill, folder);
    if (!outcome.setup_failure.empty()) GTEST_SKIP() << "no read-only mount here: " << outcome.setup_failure;
    EXPECT_FALSE(outcome.check.ok);
    EXPECT_EQ(outcome.check.problem, "the cache folder " + folder.string() + " " + row.refusal);
    EXPECT_EQ(outcome.mode, row.mode_after);
    // The mount was the child's alone.
    EXPECT_TRUE(fs::is_empty(mount.path()));
  }
}

TEST(CacheFolderTest, TheProgramStopsWhenItsCacheFolderIsAFile) {
  const fs::path program = testing::VelonixProgram();
  if (program.empty() || !fs::exists(program)) GTEST_SKIP() << "no program at " << program;
  Watchdog dog(60, "velonix with a file for its cache folder");
  TempFolder home("velonix-cache-folder-run");
  const fs::path file = home.path() / "store";
  WriteFile(file, "not a folder");
  testing::VelonixProcess process(
      program, home.path(),
      {"--listen", "127.0.0.1:0", "--browser", "http://127.0.0.1:1", "--cache-dir", file.string()});
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(status = process.ExitStatus()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(status) << "still running: " << process.Log();
  EXPECT_NE(*status, 0);
  const std::string log = process.Log();
  EXPECT_NE(log.find("the cache folder " + file.string() + " is a file, not a folder"), std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(file), "not a folder");
}

}  // namespace
}  // namespace velonix

// Carrying a launched browser's profile over from the cache folder to its own
// home: everything arrives (files, links, modes, times), on one file system
// or across two, an existing profile is never written over, and a move that
// fails leaves the old profile as it was.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "platform/launch/profile_home.h"
#include "support/temp_folder.h"

namespace velonix::testing {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& file, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  ::chmod(file.c_str(), mode);
}

// A profile as a browser leaves it: nested folders, many small files, a few
// large ones, private keys, an empty folder and the lock link.
void MakeProfile(const fs::path& dir) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  Write(dir / "key4.db", std::string(4096, 'k'), 0600);
  Write(dir / "logins.json", R"({"logins":[{"hostname":"http://example.test"}]})", 0600);
  Write(dir / "cookies.sqlite", std::string(65536, 'c'), 0600);
  Write(dir / "places.sqlite", std::string(3 << 20, 'p'), 0644);
  Write(dir / "sessionstore-backups" / "recovery.jsonlz4", "mozLz40\0session", 0600);
  for (int i = 0; i < 150; ++i) {
    const fs::path file = dir / "cache2" / "entries" / (std::to_string(i) + ".bin");
    Write(file, std::string(static_cast<std::size_t>(i * 37 + 1), static_cast<char>('a' + i % 26)));
  }
  fs::create_directories(dir / "storage" / "default" / "empty");
  ::chmod((dir / "storage").c_str(), 0700);
  fs::create_symlink("127.0.0.1:+4242", dir / "lock");
  fs::create_symlink("key4.db", dir / "key-link");
  // Times count too: the browser reads some of them.
  const timespec old_times[2] = {{1600000000, 0}, {1600000000, 0}};
  ::utimensat(AT_FDCWD, (dir / "places.sqlite").c_str(), old_times, 0);
}

// Each entry under dir: its kind, mode, time and contents (a link's target).
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::ostringstream line;
    line << std::oct << (st.st_mode & 0177777) << std::dec;
    if (S_ISLNK(st.st_mode)) {
      line << " -> " << fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream body;
      body << in.rdbuf();
      line << " t" << st.st_mtim.tv_sec << " " << std::hash<std::string>{}(body.str()) << "/"
           << body.str().size();
    }
    found[it->path().lexically_relative(dir).string()] = line.str();
  }
  return found;
}

// The entries that differ, one a line; empty when the two are alike.
std::string Differences(const std::map<std::string, std::string>& got,
                        const std::map<std::string, std::string>& wanted) {
  std::string out;
  for (const auto& [name, line] : wanted) {
    const auto found = got.find(name);
    if (found == got.end()) {
      out += name + ": missing\n";
    } else if (found->second != line) {
      out += name + ": " + found->second + " instead of " + line + "\n";
    }
  }
  for (const auto& [name, line] : got)
    if (!wanted.contains(name)) out += name + ": not wanted\n";
  return out;
}

TEST(ProfileMoveTest, DataHomeFollowsXdg) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/tmp/velonix-data-home", 1);
  EXPECT_EQ(DefaultProfileHome(), fs::path("/tmp/velonix-data-home/velonix"));
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (home && *home) {
    EXPECT_EQ(DefaultProfileHome(), fs::path(home) / ".local/share/velonix");
  }
  if (saved) ::setenv("XDG_DATA_HOME", keep.c_str(), 1);
}

TEST(ProfileMoveTest, AFullProfileArrivesWholeOnOneFileSystem) {
  TempFolder temp("velonix-profile-move");
  const fs::path from = temp.path() / "cache" / "velonix" / "firefox-profile";
  const fs::path to = temp.path() / "data" / "velonix" / "firefox-profile";
  MakeProfile(from);
  const auto before = Snapshot(from);
  const ProfileMove move = MoveProfileOnce(from, to);
  EXPECT_TRUE(move.moved);
  EXPECT_EQ(move.use, to);
  EXPECT_EQ(move.problem, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
  EXPECT_EQ(Differences(Snapshot(to), before), "");
  // Once moved, there is nothing left to move.
  const ProfileMove again = MoveProfileOnce(from, to);
  EXPECT_FALSE(again.moved);
  EXPECT_EQ(again.use, to);
  EXPECT_EQ(again.problem, "");
}

TEST(ProfileMoveTest, AFullProfileArrivesWholeAcrossFileSystems) {
  TempFolder temp("velonix-profile-move");
  struct stat tmp_st {};
  struct stat shm_st {};
  if (::stat("/dev/shm", &shm_st) != 0 || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable /dev/shm for a second file system";
  ::stat(temp.path().c_str(), &tmp_st);
  if (tmp_st.st_dev == shm_st.st_dev) GTEST_SKIP() << "/dev/shm is on the temporary folder's file system";
  std::string pattern = "/dev/shm/velonix-profile-move-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path data = pattern;
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> remove_data(
      &data, [](const fs::path* path) { fs::remove_all(*path); });
  const fs::path from = temp.path() / "cache" / "chromium-profile";
  const fs::path to = data / "velonix" / "chromium-profile";
  MakeProfile(from);
  const auto before = Snapshot(from);
  const ProfileMove move = MoveProfileOnce(from, to);
  EXPECT_TRUE(move.moved) << move.problem;
  EXPECT_EQ(move.use, to);
  EXPECT_EQ(move.problem, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
  EXPECT_EQ(Differences(Snapshot(to), before), "");
  // No copy under its temporary name is left beside it.
  std::size_t beside = 0;
  for (const auto& item : fs::directory_iterator(to.parent_path())) beside += item.path() != to ? 1 : 0;
  EXPECT_EQ(beside, 0u);
}

TEST(ProfileMoveTest, AnExistingProfileIsNeverWrittenOver) {
  TempFolder temp("velonix-profile-move");
  const fs::path from = temp.path() / "cache" / "firefox-profile";
  const fs::path to = temp.path() / "data" / "firefox-profile";
  MakeProfile(from);
  Write(to / "logins.json", "the profile in use", 0600);
  const auto old_before = Snapshot(from);
  const auto new_before = Snapshot(to);
  const ProfileMove move = MoveProfileOnce(from, to);
  EXPECT_FALSE(move.moved);
  EXPECT_EQ(move.use, to);
  EXPECT_NE(move.problem.find(from.string()), std::string::npos) << move.problem;
  EXPECT_EQ(Differences(Snapshot(from), old_before), "");
  EXPECT_EQ(Differences(Snapshot(to), new_before), "");
}

TEST(ProfileMoveTest, AFailedMoveLeavesTheOldProfileAsItWas) {
  TempFolder temp("velonix-profile-move");
  const fs::path from = temp.path() / "cache" / "firefox-profile";
  // Its home cannot be made: a file stands where the folder would be.
  Write(temp.path() / "data", "not a folder");
  const fs::path to = temp.path() / "data" / "velonix" / "firefox-profile";
  MakeProfile(from);
  const auto before = Snapshot(from);
  const ProfileMove move = MoveProfileOnce(from, to);
  EXPECT_FALSE(move.moved);
  EXPECT_EQ(move.use, from);
  EXPECT_NE(move.problem.find(to.string()), std::string::npos) << move.problem;
  EXPECT_EQ(Differences(Snapshot(from), before), "");
}

// A copy that runs out of room half-way: the old profile stays whole, and
// neither the new place nor a partial copy is left. Runs in a child with a
// mount namespace of its own, where a small file system is the new home.
TEST(ProfileMoveTest, ACopyThatRunsOutOfRoomLeavesTheOldProfileAsItWas) {
  TempFolder temp("velonix-profile-move");
  const fs::path from = temp.path() / "cache" / "firefox-profile";
  const fs::path small = temp.path() / "small";
  fs::create_directories(small);
  MakeProfile(from);
  const auto before = Snapshot(from);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(77);
    const fs::path to = small / "velonix" / "firefox-profile";
    const ProfileMove move = MoveProfileOnce(from, to);
    int code = 0;
    if (move.moved) code |= 1;
    if (move.use != from) code |= 2;
    if (move.problem.find("No space left") == std::string::npos) code |= 4;
    if (fs::exists(fs::symlink_status(to))) code |= 8;
    std::error_code ec;
    if (fs::directory_iterator(small / "velonix", ec) != fs::directory_iterator()) code |= 16;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of our own (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1 moved, 2 not the old one used, 4 no reason given, 8 new place made, "
         "16 a partial copy left";
  EXPECT_EQ(Differences(Snapshot(from), before), "");
}

TEST(ProfileMoveTest, NothingToMoveIsNoProblem) {
  TempFolder temp("velonix-profile-move");
  const ProfileMove move = MoveProfileOnce(temp.path() / "absent", temp.path() / "data" / "profile");
  EXPECT_FALSE(move.moved);
  EXPECT_EQ(move.use, temp.path() / "data" / "profile");
  EXPECT_EQ(move.problem, "");
  EXPECT_FALSE(fs::exists(temp.path() / "data"));
}

}  // namespace
}  // namespace velonix::testing
